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

// The files that a translation made, removed; what cannot be removed stays,
// and the translation's error is the one to report.
void remove_made(const std::vector<Ref>& made) {
    try {
        for (const Ref& file : made) {
            if (check(PyObject_IsTrue(call_method(file, names::is_file)))) call_method(file, names::unlink);
        }
    } catch (const PythonError& error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
}

}  // namespace

const DatasetFiles shapefile_files{.written = shapefile_written, .belonging = shapefile_belonging};
const DatasetFiles mapinfo_files{.written = mapinfo_written, .belonging = mapinfo_belonging};

bool present(PyObject* path) {
    static const Name n_follow_symlinks{"follow_symlinks"};
    static const KeywordNames kw{n_follow_symlinks};
    return check(PyObject_IsTrue(
        call_kw(getattr(path, names::exists), 0, std::array<PyObject*, 1>{Py_False}, kw)));
}

Ref sibling_file(PyObject* path, const char* suffix) {
    Ref stem = format_empty(getattr(path, names::stem));
    Ref name = own(PyUnicode_FromFormat("%U%s", stem.get(), suffix));
    return own(PyNumber_TrueDivide(getattr(path, names::parent), name));
}

void translate_to_file(const Function& fn, PyObject* path, PyObject* source, PyObject* options, PyObject* layer_name,
                       const DatasetFiles& files, const ReadBackRule& rule, const char* writer) {
    std::vector<Ref> made;  // the written files absent before the translation
    for (const char* suffix : files.written) {
        Ref file = sibling_file(path, suffix);
        if (!present(file)) made.push_back(std::move(file));
    }
    try {
        vector_translate(fn, str_of(path), source, options, layer_name);
    } catch (const PythonError&) {
        // A failed translation whose output reads back leaves it: the
        // failure says what happened.
        if (reads_back(fn, path, rule)) throw;
        remove_made(made);
        throw;
    }
    try {
        confirm_complete(fn, path, source, layer_name, rule, writer);
    } catch (const PythonError&) {
        remove_made(made);
        throw;
    }
}

}  // namespace vexmora
