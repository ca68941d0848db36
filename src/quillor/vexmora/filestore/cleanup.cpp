// _cleanup_sidecar: every file of the output directory that belongs to the
// output's stem is removed.
//
// A file belongs to the stem when its name is the stem, a dot and one suffix
// without further dots (an empty one included: "roads."), or such a suffix
// followed by ".xml" ("roads.shp.xml", "roads.aux.xml"). Other datasets whose
// stems merely begin with this one ("roads.old.shp") are left alone, and so
// are directories, dangling links and the files of a source being converted
// (SourceFilesSpared). A task that replaces the dataset takes the files to
// set aside from here (WrittenBeside).
#include "cleanup.hpp"

#include "../core/gdal/names.hpp"
#include "../core/transfer/spared_sources.hpp"
#include "../core/transfer/written_beside.hpp"

namespace vexmora::filestore {
namespace {

const Name n_name{"name"};
const Name n_xml{".xml"};
const Name n_any_suffix{".*"};
const Name n_bracket{"["};
const Name n_bracket_escaped{"[[]"};
const Name n_star{"*"};
const Name n_star_escaped{"[*]"};
const Name n_question{"?"};
const Name n_question_escaped{"[?]"};

// Whether the part of a name after "<stem>." is one suffix, or one suffix
// and ".xml".
bool belongs_to_stem(PyObject* rest) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(rest);
    Py_ssize_t end = n;
    if (check(static_cast<int>(PyUnicode_Tailmatch(rest, n_xml, 0, n, 1))) == 1) end = n - 4;
    const Py_ssize_t dot = PyUnicode_FindChar(rest, '.', 0, end, 1);
    if (dot == -2) throw_python_error();
    return dot == -1;
}

}  // namespace

Ref stem_pattern(PyObject* stem) {
    Ref escaped = own(PyUnicode_Replace(stem, n_bracket, n_bracket_escaped, -1));
    escaped = own(PyUnicode_Replace(escaped, n_star, n_star_escaped, -1));
    escaped = own(PyUnicode_Replace(escaped, n_question, n_question_escaped, -1));
    return own(PyUnicode_Concat(escaped, n_any_suffix));
}

Ref cleanup_body(Function&, Arg<"path"> path) {
    Ref directory = getattr(path, names::parent);
    Ref stem = format_empty(getattr(path, names::stem));
    const Py_ssize_t prefix = PyUnicode_GET_LENGTH(stem.get()) + 1;
    Ref entries = own(PyObject_GetIter(call_method(directory, names::glob, stem_pattern(stem))));
    while (Ref entry = Ref::steal(PyIter_Next(entries))) {
        Ref name = foreign_text(getattr(entry, n_name), "the name of %R", entry.get());
        Ref rest = own(PyUnicode_Substring(name, prefix, PY_SSIZE_T_MAX));
        if (!belongs_to_stem(rest)) continue;
        if (!check(PyObject_IsTrue(call_method(entry, names::is_file)))) continue;
        if (spared_on_this_thread(entry)) continue;
        // Called by an output's task as it puts the new dataset in place:
        // the file is moved aside there rather than removed here.
        if (WrittenBeside::takes_on_this_thread(entry)) continue;
        call_method(entry, names::unlink);
    }
    if (PyErr_Occurred()) throw_python_error();
    return Ref::borrow(Py_None);
}

}  // namespace vexmora::filestore
