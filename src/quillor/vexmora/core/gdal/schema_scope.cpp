#include "schema_scope.hpp"

#include "../binding/call.hpp"
#include "opens.hpp"
#include "shared_methods.hpp"
#include "sql_result.hpp"
#include "translate_options.hpp"

#include <strings.h>

#include <string>
#include <string_view>

namespace vexmora {
namespace {

const Name n_GetField{"GetField"};
const Name n_casefold{"casefold"};
const Name n_active_schema{"active_schema"};
const Name n_current_schema_sql{"SELECT current_schema()"};

// Whether `text` holds `word`, ASCII case aside (GDAL finds its options in
// either case).
bool contains_ignoring_case(std::string_view text, std::string_view word) {
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        if (strncasecmp(text.data() + i, word.data(), word.size()) == 0) return true;
    }
    return false;
}

// SELECT current_schema() on an open PostgreSQL dataset: a str, or None when
// no schema of the search path exists.
Ref current_schema(PyObject* ds) {
    SqlResult result(ds, n_current_schema_sql);
    Ref row = result.next_row();
    Ref value = row.get() == Py_None ? std::move(row) : call_method(row, n_GetField, own(PyLong_FromLong(0)));
    result.release();
    return value;
}

bool is_exactly(PyObject* value, PyObject* schema) {
    return PyUnicode_Check(value) && PyUnicode_Compare(value, schema) == 0;
}

// "<other>.<table>", <other> a schema whose name differs from `schema` only
// in case.
bool names_case_variant_schema(PyObject* item, PyObject* schema, PyObject* folded_schema) {
    if (!PyUnicode_Check(item)) return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(schema);
    if (PyUnicode_GET_LENGTH(item) <= n + 1 || PyUnicode_READ_CHAR(item, n) != '.') return false;
    Ref prefix = own(PyUnicode_Substring(item, 0, n));
    if (PyUnicode_Compare(prefix, schema) == 0) return false;
    Ref folded = call_method(prefix, n_casefold);
    return PyUnicode_Compare(folded, folded_schema) == 0;
}

}  // namespace

Ref import_connection_string(PyObject* connection, PyObject* pg_conn, PyObject* schema) {
    if (!PyUnicode_CheckExact(connection) || !PyUnicode_CheckExact(pg_conn)) return Ref::borrow(pg_conn);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(pg_conn, &size);
    if (utf8 == nullptr) throw_python_error();
    const std::string_view text{utf8, static_cast<std::size_t>(size)};
    // Only GDAL's own keyword/value form takes the option; a URI or a string
    // that chooses its schemas is left as the caller wrote it.
    const bool keyword_form = text.size() >= 3 && strncasecmp(text.data(), "PG:", 3) == 0 &&
                              !contains_ignoring_case(text.substr(0, 16), "://");
    if (!keyword_form || contains_ignoring_case(text, "schemas=") || contains_ignoring_case(text, "active_schema=")) {
        return Ref::borrow(pg_conn);
    }
    std::string out{text};
    out += " active_schema=";
    append_conninfo_value(out, n_active_schema, schema);
    return own(PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

void refuse_import_outside_schema(const Function& fn, PyObject* pg_conn, PyObject* schema) {
    if (target_named_with_schema(schema)) return;  // no dot in the name
    Ref ds = ogr_open(fn, pg_conn, "Failed to open PostgreSQL destination");
    Ref current = current_schema(ds);
    if (is_exactly(current, schema)) return;
    PyErr_Format(PyExc_ValueError,
                 "Schema %R is not the current schema of the connection (%R): a schema whose name holds a dot "
                 "is written only as the connection's current schema; nothing was imported",
                 schema, current.get());
    throw_python_error();
}

void refuse_absent_schema(PyObject* connection, PyObject* ds, PyObject* schema) {
    if (PyUnicode_Check(connection)) return;
    Ref current = current_schema(ds);
    if (is_exactly(current, schema)) return;
    PyErr_Format(PyExc_ValueError,
                 "Schema %R does not exist (the connection's current schema is %R); nothing was written", schema,
                 current.get());
    throw_python_error();
}

Ref own_schema_layers(PyObject* connection, PyObject* ds, PyObject* listed, PyObject* schema) {
    Ref items = own(PySequence_List(listed));
    if (PyUnicode_Check(connection)) return items;
    if (!is_exactly(current_schema(ds), schema)) return own(PyList_New(0));
    Ref folded_schema = call_method(schema, n_casefold);
    Ref kept = own(PyList_New(0));
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        if (!names_case_variant_schema(item, schema, folded_schema)) check(PyList_Append(kept, item));
    }
    return kept;
}

}  // namespace vexmora
