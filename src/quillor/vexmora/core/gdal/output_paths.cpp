#include "output_paths.hpp"

#include "names.hpp"

#include <array>

namespace vexmora {
namespace {
const KeywordNames kw_mkdir{names::parents, names::exist_ok};
}  // namespace

Ref output_path(PyObject* output_dir, PyObject* layer_name, PyObject* suffix) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(layer_name);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(layer_name, i);
        // GDAL's path functions take a backslash for a separator too: the
        // Shapefile writer puts a layer sub\x into out/sub/x.shp, or into
        // out/x.shp where a layer x lands as well, while the cleanup of the
        // stem looked for out/sub\x.*.
        if (c == '/' || c == '\\' || c == 0) {
            PyErr_Format(PyExc_ValueError,
                         "Layer name %R cannot be used as a file name: it would lead outside the output directory",
                         layer_name);
            throw_python_error();
        }
    }
    Ref file_name = own(PyUnicode_Concat(layer_name, suffix));
    return own(PyNumber_TrueDivide(output_dir, file_name));
}

void make_directory(PyObject* path) {
    Ref mkdir = getattr(path, names::mkdir);
    call_kw(mkdir, 0, std::array<PyObject*, 2>{Py_True, Py_True}, kw_mkdir);
}

}  // namespace vexmora
