/*
 * Refuses an output path before anything is written there, when a file already present would be
 * overwritten or taken for the output's own. One check looks for files whose stem differs from the
 * output's only in ASCII case, the other for files of the output itself, in any case if the writer
 * folds it. Both turn the path into file system bytes first, scan the directory without the
 * interpreter lock, and build Python objects again only for what was found.
 */
#include "output_guard.hpp"

#include "ascii_case.hpp"

#include "../binding/signal_waits.hpp"
#include "../gdal/names.hpp"

#include <dirent.h>

#include <cerrno>

#include <string>
#include <string_view>
#include <vector>

namespace vexmora {
namespace {

// With stem roads, Roads.tab matches under both values, while roads.TAB matches only under any:
// the suffix is compared without case either way.
enum class StemCase { other, any };

// The entries of `directory` named `stem` (in another case, or in any), followed by one of
// `suffixes` in any case; names as the file system holds them. Read without
// the interpreter lock: the directory may hold many files, and this runs
// once per task.
std::vector<std::string> names_in_case(const std::string& directory, std::string_view stem,
                                       std::span<const char* const> suffixes, StemCase stem_case) {
    std::vector<std::string> found;
    DIR* listing = opendir(directory.c_str());
    // A directory that cannot be opened counts as holding no match, so one that does not exist yet
    // raises nothing here.
    if (listing == nullptr) return found;
    while (const dirent* entry = readdir(listing)) {
        const std::string_view name{entry->d_name};
        // A name no longer than the stem has no room for a suffix; past this line both substr
        // calls stay in range.
        if (name.size() <= stem.size()) continue;
        if (stem_case == StemCase::other && name.substr(0, stem.size()) == stem) continue;
        if (!equal_but_for_case(name.substr(0, stem.size()), stem)) continue;
        for (const char* suffix : suffixes) {
            // The whole rest of the name has to be the suffix: roads_old.tab leaves _old.tab after
            // the stem roads and is passed over.
            if (equal_but_for_case(name.substr(stem.size()), suffix)) {
                found.emplace_back(name);
                break;
            }
        }
    }
    closedir(listing);
    return found;
}

std::string fs_bytes(PyObject* text) {
    // Pairs with PyUnicode_DecodeFSDefaultAndSize below, so that a name which is not valid text in
    // the file system's encoding survives the round trip.
    Ref encoded = own(PyUnicode_EncodeFSDefault(text));
    return {PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get()))};
}

[[noreturn]] void raise_exists(PyObject* file) {
    // The three arguments fill errno, strerror and filename of the exception. N hands over the
    // reference from PyObject_Str, so it is not released here.
    Ref args = own(Py_BuildValue("(isN)", EEXIST, "Output file exists and overwrite is False; it is left as it is",
                                 PyObject_Str(file)));
    PyErr_SetObject(PyExc_FileExistsError, args);
    throw_python_error();
}

}  // namespace

void refuse_dataset_of_another_case(PyObject* out, const DatasetFiles& files, const char* writer) {
    Ref parent = getattr(out, names::parent);
    // Converted while the lock is still held; the scan itself may touch only these C++ strings and
    // no Python object.
    const std::string directory = fs_bytes(str_of(parent));
    const std::string stem = fs_bytes(format_empty(getattr(out, names::stem)));
    const std::vector<std::string> found =
        without_interpreter_lock([&] { return names_in_case(directory, stem, files.written, StemCase::other); });
    for (const std::string& name : found) {
        Ref text = own(PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
        Ref entry = own(PyNumber_TrueDivide(parent, text));
        // A directory or another entry that is not a regular file does not block the output.
        if (!check(PyObject_IsTrue(call_method(entry, names::is_file)))) continue;
        PyErr_Format(PyExc_ValueError,
                     "Output %S would be written over %S: GDAL's %s writer takes a file whose name differs only in "
                     "case for its own, and that file belongs to another dataset",
                     str_of(out).get(), str_of(entry).get(), writer);
        throw_python_error();
    }
}

void refuse_existing_output(PyObject* out, const DatasetFiles& files, bool folds_case) {
    for (const char* suffix : files.written) {
        Ref file = sibling_file(out, suffix);
        // The exact names are tried first for every format, so the directory is scanned only for a
        // writer that folds case.
        if (present(file)) raise_exists(file);
    }
    if (!folds_case) return;
    Ref parent = getattr(out, names::parent);
    const std::string directory = fs_bytes(str_of(parent));
    const std::string stem = fs_bytes(format_empty(getattr(out, names::stem)));
    const std::vector<std::string> found =
        without_interpreter_lock([&] { return names_in_case(directory, stem, files.written, StemCase::any); });
    if (found.empty()) return;
    // One match is enough to refuse; which one is named depends on the order in which the
    // directory lists them.
    Ref text = own(PyUnicode_DecodeFSDefaultAndSize(found.front().data(), static_cast<Py_ssize_t>(found.front().size())));
    raise_exists(own(PyNumber_TrueDivide(parent, text)));
}

}  // namespace vexmora
