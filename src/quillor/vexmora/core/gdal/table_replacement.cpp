#include "table_replacement.hpp"

#include "../binding/call.hpp"
#include "database_turns.hpp"
#include "sql_result.hpp"

#include <string>

namespace vexmora {
namespace {

const Name n_GetFieldAsString{"GetFieldAsString"};
const Name n_dropped_query{"SELECT current_setting('quillor_vexmora.dropped')"};

std::string utf8_of(PyObject* text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 == nullptr) throw_python_error();
    return {utf8, static_cast<std::size_t>(size)};
}

// A dollar-quoting tag that `body` does not hold.
std::string dollar_tag(const std::string& body) {
    std::string tag = "$vexmora$";
    for (int n = 0; body.find(tag) != std::string::npos; ++n) tag = "$vexmora" + std::to_string(n) + "$";
    return tag;
}

// DO <body>, dollar-quoted.
Ref do_block(const std::string& body) {
    const std::string tag = dollar_tag(body);
    const std::string sql = "DO " + tag + body + tag;
    return own(PyUnicode_FromStringAndSize(sql.data(), static_cast<Py_ssize_t>(sql.size())));
}

// The drop, waiting for every lock that it takes, then undone whatever
// happened: what the drop in the turn gave way to has been waited for, and
// nothing changed.
Ref probe_statement(const std::string& table) {
    return do_block("BEGIN DROP TABLE IF EXISTS " + table +
                    " CASCADE; RAISE EXCEPTION 'undone'; EXCEPTION WHEN OTHERS THEN NULL; END");
}

// The drop under a lock timeout, undone when it times out (or the server
// finds a deadlock); quillor_vexmora.dropped says which, for the
// transaction. The session's lock timeout is set back after it.
Ref drop_statement(const std::string& table) {
    return do_block(
        "DECLARE saved text := current_setting('lock_timeout'); "
        "BEGIN PERFORM set_config('lock_timeout', '100ms', true); "
        "BEGIN DROP TABLE IF EXISTS " + table + " CASCADE; "
        "PERFORM set_config('quillor_vexmora.dropped', 'yes', true); "
        "EXCEPTION WHEN lock_not_available OR deadlock_detected THEN "
        "PERFORM set_config('quillor_vexmora.dropped', 'no', true); END; "
        "PERFORM set_config('lock_timeout', saved, true); END");
}

// Whether the drop (drop_statement) went through.
bool dropped(PyObject* output, PyObject* drop) {
    execute_sql(output, drop);
    SqlResult result(output, n_dropped_query);
    Ref row = result.next_row();
    if (row.get() == Py_None) {
        PyErr_SetString(PyExc_RuntimeError, "PostgreSQL returned no row for the outcome of a drop");
        throw_python_error();
    }
    const std::string outcome = utf8_of(call_method(row, n_GetFieldAsString, own(PyLong_FromLong(0))));
    result.release();
    return outcome == "yes";
}

}  // namespace

void drop_replaced_table(PyObject* output, PyObject* table) {
    const std::string name = utf8_of(table);
    Ref drop = drop_statement(name);
    Ref probe;
    for (;;) {
        {
            const MetadataTurn turn(output);
            if (dropped(output, drop)) return;
        }
        if (!probe) probe = probe_statement(name);
        execute_sql(output, probe);
    }
}

}  // namespace vexmora
