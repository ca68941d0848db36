/*
 * Stops an export from writing over a neighbouring dataset whose file name differs from the
 * output's only in ASCII case, by listing the output's directory and raising ValueError at the
 * first such file.
 */
#include "output_guard.hpp"

#include "../core/names.hpp"
#include "cleanup.hpp"
#include "sources.hpp"

namespace vexmora::filestore {
namespace {
const Name n_name{"name"};
const Name n_case_sensitive{"case_sensitive"};
}  // namespace

void refuse_dataset_of_another_case(PyObject* out, const DatasetFiles& files, const char* writer) {
    static const KeywordNames kw_glob{n_case_sensitive};
    Ref directory = getattr(out, names::parent);
    Ref stem = format_empty(getattr(out, names::stem));
    const Py_ssize_t stem_length = PyUnicode_GET_LENGTH(stem.get());
    Ref folded_stem = ascii_folded(stem);
    Ref glob = getattr(directory, names::glob);
    // The case-blind glob only gathers candidates; the loop decides which of them really clash.
    Ref entries = own(PyObject_GetIter(call_kw(glob, 1, std::array<PyObject*, 2>{stem_pattern(stem), Py_False}, kw_glob)));
    while (Ref entry = Ref::steal(PyIter_Next(entries))) {
        // The name is cut at the length of the output's stem: for output Roads.tab, the entry
        // roads.dat splits into "roads" and ".dat".
        Ref name = getattr(entry, n_name);
        Ref entry_stem = own(PyUnicode_Substring(name, 0, stem_length));
        // An identical stem is the output's own dataset, which may be replaced. PyUnicode_Compare
        // also returns -1 on failure, hence the error check that follows.
        if (PyUnicode_Compare(entry_stem, stem) == 0) continue;
        if (PyErr_Occurred()) throw_python_error();
        if (PyUnicode_Compare(ascii_folded(entry_stem), folded_stem) != 0) continue;
        Ref suffix = ascii_folded(own(PyUnicode_Substring(name, stem_length, PY_SSIZE_T_MAX)));
        bool written = false;
        for (const char* own_suffix : files.written) written = written || PyUnicode_EqualToUTF8(suffix, own_suffix);
        if (!written || !check(PyObject_IsTrue(call_method(entry, names::is_file)))) continue;
        PyErr_Format(PyExc_ValueError,
                     "Output %S would be written over %S: GDAL's %s writer takes a file whose name differs only in "
                     "case for its own, and that file belongs to another dataset",
                     str_of(out).get(), str_of(entry).get(), writer);
        throw_python_error();
    }
    // PyIter_Next returns null both at the end and on failure; only the error indicator tells them
    // apart.
    if (PyErr_Occurred()) throw_python_error();
}

}  // namespace vexmora::filestore
