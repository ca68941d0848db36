#include "translate_options.hpp"

#include "../binding/task_stop.hpp"
#include "names.hpp"
#include "spatial_index.hpp"
#include "table_names.hpp"
#include "text_checks.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace vexmora {
namespace {
const KeywordNames kw_file_copy{names::format, names::layers};
const Name n_layerName{"layerName"};
const KeywordNames kw_pg_import{names::format, names::layers, names::geometryType, names::layerCreationOptions,
                                n_layerName, names::accessMode};
const Name n_PROMOTE_TO_MULTI{"PROMOTE_TO_MULTI"};
const Name n_OVERWRITE_YES{"OVERWRITE=YES"};
const Name n_OVERWRITE_NO{"OVERWRITE=NO"};
const Name n_SPATIAL_INDEX_NONE{"SPATIAL_INDEX=NONE"};
constexpr Py_ssize_t identifier_bytes = 63;  // PostgreSQL's NAMEDATALEN - 1

// The table of `layer_name` in `schema` as GDAL's driver names it when it
// drops the table to replace it, "<schema>"."<table>"; None for a table name
// that the driver shortens.
Ref replaced_table(PyObject* layer_name, PyObject* schema) {
    Ref table = laundered_table_name(table_part_of(layer_name, schema));
    Py_ssize_t size = 0;
    if (PyUnicode_AsUTF8AndSize(table, &size) == nullptr) throw_python_error();
    if (size > identifier_bytes) return Ref::borrow(Py_None);
    const std::string name = quoted_identifier(schema) + "." + quoted_identifier(table);
    return own(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
}

const Name n_callback{"callback"};

// callback(complete, message, data), bound to a call's stop flag: 0, which
// ends the translation, once the call is stopping, the stop then told to
// the task on this thread; 1 otherwise. GDAL's bindings call it only when
// the whole percentage of the progress changes, so about a hundred times
// a layer, and first as the translation starts.
PyObject* stop_when_asked(PyObject* flag, PyObject* const*, Py_ssize_t) {
    if (!stop_flag_of(flag).load(std::memory_order_relaxed)) return PyLong_FromLong(1);
    TaskStop::mark_delivered();
    return PyLong_FromLong(0);
}

PyMethodDef stop_when_asked_def{"stop_when_asked",
                                reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(stop_when_asked)),
                                METH_FASTCALL, nullptr};

}  // namespace

Ref translate_options(const Function& fn, PyObject* const* values, std::size_t n, PyObject* keywords) {
    Ref type = translate_options_type(fn);
    PyObject* flag = TaskStop::current_flag();
    if (flag == nullptr) return own(PyObject_Vectorcall(type, values, 0, keywords));
    Ref callback = own(PyCFunction_New(&stop_when_asked_def, flag));
    std::vector<PyObject*> with_callback(values, values + n);
    with_callback.push_back(callback);
    Ref callback_name = own(PyTuple_Pack(1, n_callback.get()));
    Ref names = own(PySequence_Concat(keywords, callback_name));
    return own(PyObject_Vectorcall(type, with_callback.data(), 0, names));
}

std::string quoted_identifier(PyObject* name) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
    if (utf8 == nullptr) throw_python_error();
    std::string out = "\"";
    for (const char c : std::string_view(utf8, static_cast<std::size_t>(size))) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + '"';
}

Ref layer_selection(PyObject* layer_name) {
    refuse_switch_like(layer_name, "Layer name");
    return list_of(layer_name);
}

Ref translate_options_type(const Function& fn) {
    return getattr(fn.global(names::gdal), names::VectorTranslateOptions);
}

Ref file_copy_options(const Function& fn, PyObject* driver, PyObject* layers) {
    return translate_options(fn, std::array<PyObject*, 2>{driver, layers}, kw_file_copy);
}

PgImportOptions pg_import_options(const Function& fn, PyObject* layer_name, PyObject* layers, PyObject* schema,
                                  bool overwrite) {
    Ref table = table_name_of(layer_name, schema);
    // The table's spatial index made after its rows (spatial_index.hpp).
    const bool index_after_rows = spatial_index_after_rows(table);
    Ref schema_option = own(PyUnicode_FromFormat("SCHEMA=%U", schema));
    Ref creation = own(PyList_New(index_after_rows ? 3 : 2));
    PyList_SET_ITEM(creation.get(), 0, schema_option.release());
    PyList_SET_ITEM(creation.get(), 1, Py_NewRef(overwrite ? n_OVERWRITE_YES.get() : n_OVERWRITE_NO.get()));
    if (index_after_rows) PyList_SET_ITEM(creation.get(), 2, Py_NewRef(n_SPATIAL_INDEX_NONE.get()));
    // The target named with its schema: GDAL otherwise looks the table up by
    // its bare name in what the connection shows (a ready string shows the
    // search path, public), and replaces or appends to a table of that name
    // in another schema.
    const bool qualified = target_named_with_schema(schema);
    Ref target = qualified ? own(PyUnicode_FromFormat("%U.%U", schema, layer_name)) : Ref::borrow(Py_None);
    if (qualified) refuse_switch_like(schema, "Schema");
    // Without an access mode GDAL treats the database as a new destination and
    // appends to a table of the same name that its connection can see,
    // ignoring OVERWRITE=NO. In update mode an existing table is an error.
    PyObject* mode = overwrite ? Py_None : names::update.get();
    Ref options = translate_options(
        fn, std::array<PyObject*, 6>{names::PostgreSQL, layers, n_PROMOTE_TO_MULTI, creation, target, mode},
        kw_pg_import);
    Ref replaced = overwrite ? replaced_table(layer_name, schema) : Ref::borrow(Py_None);
    return PgImportOptions{.options = std::move(options),
                           .overwrite = overwrite,
                           .replaced_table = std::move(replaced),
                           .index_after_rows = index_after_rows,
                           .schema = Ref::borrow(schema),
                           .table = std::move(table)};
}

bool target_named_with_schema(PyObject* schema) {
    const Py_ssize_t dot = PyUnicode_FindChar(schema, '.', 0, PyUnicode_GET_LENGTH(schema), 1);
    if (dot == -2) throw_python_error();
    return dot == -1;
}

}  // namespace vexmora
