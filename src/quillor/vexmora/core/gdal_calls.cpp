#include "gdal_calls.hpp"

namespace vexmora {
namespace {
const KeywordNames kw_mkdir{names::parents, names::exist_ok};
const KeywordNames kw_options{names::options};
const KeywordNames kw_file_copy{names::format, names::layers};
const Name n_layerName{"layerName"};
const KeywordNames kw_pg_import{names::format, names::layers, names::geometryType, names::layerCreationOptions,
                                n_layerName, names::accessMode};
const Name n_PostgreSQL{"PostgreSQL"};
const Name n_Close{"Close"};
const Name n_PROMOTE_TO_MULTI{"PROMOTE_TO_MULTI"};
const Name n_OVERWRITE_YES{"OVERWRITE=YES"};
const Name n_OVERWRITE_NO{"OVERWRITE=NO"};
}  // namespace

void refuse_nul(PyObject* text, const char* what) {
    const Py_ssize_t at = PyUnicode_FindChar(text, 0, 0, PyUnicode_GET_LENGTH(text), 1);
    if (at == -2) throw_python_error();
    if (at != -1) {
        PyErr_Format(PyExc_ValueError, "%s %R contains a NUL character", what, text);
        throw_python_error();
    }
}

Ref file_copy_options(const Function& fn, PyObject* driver, PyObject* layer_name) {
    Ref make_options = getattr(fn.global(names::gdal), names::VectorTranslateOptions);
    return call_kw(make_options, 0, std::array<PyObject*, 2>{driver, list_of(layer_name)}, kw_file_copy);
}

Ref pg_import_options(const Function& fn, PyObject* layer_name, PyObject* schema, bool overwrite) {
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
    // Without an access mode GDAL treats the database as a new destination and
    // appends to a table of the same name that its connection can see,
    // ignoring OVERWRITE=NO. In update mode an existing table is an error.
    PyObject* mode = overwrite ? Py_None : names::update.get();
    Ref make_options = getattr(fn.global(names::gdal), names::VectorTranslateOptions);
    return call_kw(make_options, 0,
                   std::array<PyObject*, 6>{n_PostgreSQL, list_of(layer_name), n_PROMOTE_TO_MULTI, creation, target,
                                            mode},
                   kw_pg_import);
}

bool target_named_with_schema(PyObject* schema) {
    const Py_ssize_t dot = PyUnicode_FindChar(schema, '.', 0, PyUnicode_GET_LENGTH(schema), 1);
    if (dot == -2) throw_python_error();
    return dot == -1;
}

Ref output_path(PyObject* output_dir, PyObject* layer_name, PyObject* suffix) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(layer_name);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(layer_name, i);
        if (c == '/' || c == 0) {
            PyErr_Format(PyExc_ValueError,
                         "Layer name %R cannot be used as a file name: it would lead outside the output directory",
                         layer_name);
            throw_python_error();
        }
    }
    Ref file_name = own(PyUnicode_Concat(layer_name, suffix));
    return own(PyNumber_TrueDivide(output_dir, file_name));
}

Ref ogr_open(const Function& fn, PyObject* target, const char* failure) {
    Ref ds = call_method(fn.global(names::ogr), names::Open, target);
    if (ds.get() == Py_None) {
        PyErr_Format(PyExc_RuntimeError, failure, target);
        throw_python_error();
    }
    return ds;
}

void make_directory(PyObject* path) {
    Ref mkdir = getattr(path, names::mkdir);
    call_kw(mkdir, 0, std::array<PyObject*, 2>{Py_True, Py_True}, kw_mkdir);
}

Ref list_of(PyObject* item) {
    Ref list = own(PyList_New(1));
    PyList_SET_ITEM(list.get(), 0, Py_NewRef(item));
    return list;
}

void vector_translate(const Function& fn, PyObject* destination, PyObject* source, PyObject* options,
                      PyObject* layer_name) {
    Ref gdal = fn.global(names::gdal);
    Ref translate = getattr(gdal, names::VectorTranslate);
    Ref result = call_kw(translate, 2, std::array<PyObject*, 3>{destination, source, options}, kw_options);
    if (result.get() == Py_None) {
        PyErr_Format(PyExc_RuntimeError, "GDAL VectorTranslate failed for layer '%S'", layer_name);
        throw_python_error();
    }
    // Closed explicitly rather than by dropping the last reference: what the
    // driver fails to write at close (a full disk) then raises here instead
    // of being lost in a destructor.
    call_method(result, n_Close);
}

}  // namespace vexmora
