/*
 * Builds the paths of a dataset's files, tests whether something exists at a path, and runs a
 * translation followed by its read-back check. The suffix tables are static arrays that the two
 * format records view through spans, without copying.
 */
#include "file_output.hpp"

#include "../binding/call.hpp"
#include "names.hpp"
#include "read_back.hpp"
#include "translation.hpp"

namespace vexmora {
namespace {

constexpr const char* shapefile_written[] = {".shp", ".shx", ".dbf", ".prj", ".cpg"};
// Starts with the five written suffixes, so this table alone covers a whole dataset; a suffix
// added above belongs here too.
constexpr const char* shapefile_belonging[] = {".shp", ".shx", ".dbf", ".prj", ".cpg", ".qix", ".sbn", ".sbx",
                                               ".fbn", ".fbx", ".ain", ".aih", ".atx", ".ixs", ".mxs", ".idm",
                                               ".ind", ".qpj"};
constexpr const char* mapinfo_written[] = {".tab", ".dat", ".map", ".id"};
constexpr const char* mapinfo_belonging[] = {".tab", ".dat", ".map", ".id", ".ind"};

}  // namespace

const DatasetFiles shapefile_files{.written = shapefile_written, .belonging = shapefile_belonging};
const DatasetFiles mapinfo_files{.written = mapinfo_written, .belonging = mapinfo_belonging};

bool present(PyObject* path) {
    // exists() follows links by default and would report a dangling link as absent; False makes it
    // test the link itself.
    static const Name n_follow_symlinks{"follow_symlinks"};
    static const KeywordNames kw{n_follow_symlinks};
    return check(PyObject_IsTrue(
        call_kw(getattr(path, names::exists), 0, std::array<PyObject*, 1>{Py_False}, kw)));
}

Ref sibling_file(PyObject* path, const char* suffix) {
    // Only the last suffix is dropped: roads.v2.shp with .dbf gives roads.v2.dbf in the same
    // directory.
    Ref stem = format_empty(getattr(path, names::stem));
    Ref name = own(PyUnicode_FromFormat("%U%s", stem.get(), suffix));
    return own(PyNumber_TrueDivide(getattr(path, names::parent), name));
}

void translate_to_file(const Function& fn, PyObject* path, PyObject* shown, PyObject* source, PyObject* options,
                       PyObject* layer_name, const ReadBackRule& rule, const char* writer) {
    vector_translate(fn, str_of(path), source, options, layer_name);
    confirm_complete(fn, path, shown, source, layer_name, rule, writer);
}

}  // namespace vexmora
