#include "translate_options.hpp"

#include "names.hpp"
#include "text_checks.hpp"

#include <array>

namespace vexmora {
namespace {
const KeywordNames kw_file_copy{names::format, names::layers};
const Name n_layerName{"layerName"};
const KeywordNames kw_pg_import{names::format, names::layers, names::geometryType, names::layerCreationOptions,
                                n_layerName, names::accessMode};
const Name n_PROMOTE_TO_MULTI{"PROMOTE_TO_MULTI"};
const Name n_OVERWRITE_YES{"OVERWRITE=YES"};
const Name n_OVERWRITE_NO{"OVERWRITE=NO"};
}  // namespace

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

Ref pg_import_options(const Function& fn, PyObject* layer_name, PyObject* layers, PyObject* schema, bool overwrite) {
    Ref schema_option = own(PyUnicode_FromFormat("SCHEMA=%U", schema));
    Ref creation = own(PyList_New(2));
    PyList_SET_ITEM(creation.get(), 0, schema_option.release());
    PyList_SET_ITEM(creation.get(), 1, Py_NewRef(overwrite ? n_OVERWRITE_YES.get() : n_OVERWRITE_NO.get()));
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
    return translate_options(
        fn, std::array<PyObject*, 6>{names::PostgreSQL, layers, n_PROMOTE_TO_MULTI, creation, target, mode},
        kw_pg_import);
}

bool target_named_with_schema(PyObject* schema) {
    const Py_ssize_t dot = PyUnicode_FindChar(schema, '.', 0, PyUnicode_GET_LENGTH(schema), 1);
    if (dot == -2) throw_python_error();
    return dot == -1;
}

}  // namespace vexmora
