#include "file_output.hpp"

#include "../binding/call.hpp"
#include "names.hpp"
#include "read_back.hpp"
#include "translation.hpp"

#include <vector>

namespace vexmora {
namespace {

constexpr const char* shapefile_written[] = {".shp", ".shx", ".dbf", ".prj", ".cpg"};
constexpr const char* shapefile_belonging[] = {".shp", ".shx", ".dbf", ".prj", ".cpg", ".qix", ".sbn", ".sbx",
                                               ".fbn", ".fbx", ".ain", ".aih", ".atx", ".ixs", ".mxs", ".idm",
                                               ".ind", ".qpj"};
constexpr const char* mapinfo_written[] = {".tab", ".dat", ".map", ".id"};
constexpr const char* mapinfo_belonging[] = {".tab", ".dat", ".map", ".id", ".ind"};

const Name n_GetLayerCount{"GetLayerCount"};
const Name n_follow_symlinks{"follow_symlinks"};

// Whether something is at `path`, a dangling link included.
bool present(PyObject* path) {
    static const KeywordNames kw{n_follow_symlinks};
    return check(PyObject_IsTrue(
        call_kw(getattr(path, names::exists), 0, std::array<PyObject*, 1>{Py_False}, kw)));
}

// Whether the dataset at `path` opens, with a layer, and (`confirm`) passes
// confirm_readable.
bool reads_back(const Function& fn, PyObject* path, bool confirm) {
    bool readable = false;
    try {
        if (confirm) {
            confirm_readable(fn, path);
            readable = true;
        } else {
            Ref ds = call_method(fn.global(names::ogr), names::Open, str_of(path));
            readable = ds.get() != Py_None && check(PyObject_IsTrue(call_method(ds, n_GetLayerCount)));
        }
    } catch (const PythonError&) {
        // Not readable.
    }
    return readable;
}

}  // namespace

const DatasetFiles shapefile_files{.written = shapefile_written, .belonging = shapefile_belonging};
const DatasetFiles mapinfo_files{.written = mapinfo_written, .belonging = mapinfo_belonging};

Ref sibling_file(PyObject* path, const char* suffix) {
    Ref stem = format_empty(getattr(path, names::stem));
    Ref name = own(PyUnicode_FromFormat("%U%s", stem.get(), suffix));
    return own(PyNumber_TrueDivide(getattr(path, names::parent), name));
}

void translate_to_file(const Function& fn, PyObject* path, PyObject* source, PyObject* options, PyObject* layer_name,
                       const DatasetFiles& files, bool confirm) {
    std::vector<Ref> made;  // the written files absent before the translation
    for (const char* suffix : files.written) {
        Ref file = sibling_file(path, suffix);
        if (!present(file)) made.push_back(std::move(file));
    }
    try {
        vector_translate(fn, str_of(path), source, options, layer_name);
        if (confirm) confirm_readable(fn, path);
    } catch (const PythonError&) {
        if (reads_back(fn, path, confirm)) throw;
        try {
            for (const Ref& file : made) {
                if (check(PyObject_IsTrue(call_method(file, names::is_file)))) call_method(file, names::unlink);
            }
        } catch (const PythonError&) {
            // What cannot be removed stays; the translation's error is the one to report.
        }
        throw;
    }
}

}  // namespace vexmora
