// _cleanup_sidecar: every file of the output directory that belongs to the
// output's stem is removed.
//
// A file belongs to the stem when its name is the stem, a dot and one suffix
// without further dots (an empty one included: "roads."), or such a suffix
// followed by ".xml" ("roads.shp.xml", "roads.aux.xml"). Other datasets whose
// stems merely begin with this one ("roads.old.shp") are left alone, and so
// are directories, dangling links and the files of a source being converted
// (those GDAL lists for it, with their ".xml" metadata).
#include "cleanup.hpp"

#include "../core/names.hpp"

namespace vexmora::filestore {
namespace {

thread_local PyObject* spared_on_this_thread = nullptr;  // a set, or NULL

const Name n_name{"name"};
const Name n_stat{"stat"};
const Name n_st_dev{"st_dev"};
const Name n_st_ino{"st_ino"};
const Name n_xml{".xml"};
const Name n_any_suffix{".*"};
const Name n_bracket{"["};
const Name n_bracket_escaped{"[[]"};
const Name n_star{"*"};
const Name n_star_escaped{"[*]"};
const Name n_question{"?"};
const Name n_question_escaped{"[?]"};

// (st_dev, st_ino) of an existing path, or NULL when it cannot be stat'ed.
Ref identity(PyObject* path) {
    PyObject* st = PyObject_CallMethodNoArgs(path, n_stat);
    if (st == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) throw_python_error();
        PyErr_Clear();
        return {};
    }
    Ref stat = Ref::steal(st);
    return own(PyTuple_Pack(2, getattr(stat, n_st_dev).get(), getattr(stat, n_st_ino).get()));
}

// The stem as a glob pattern that matches only itself, then ".*".
Ref stem_pattern(PyObject* stem) {
    Ref escaped = own(PyUnicode_Replace(stem, n_bracket, n_bracket_escaped, -1));
    escaped = own(PyUnicode_Replace(escaped, n_star, n_star_escaped, -1));
    escaped = own(PyUnicode_Replace(escaped, n_question, n_question_escaped, -1));
    return own(PyUnicode_Concat(escaped, n_any_suffix));
}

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

SourceFilesSpared::SourceFilesSpared(const Function& fn, PyObject* ds)
    : identities_(own(PySet_New(nullptr))), previous_(spared_on_this_thread) {
    Ref files = call_method(ds, names::GetFileList);
    if (files.get() != Py_None) {
        Ref iterator = own(PyObject_GetIter(files));
        Ref path_type = fn.global(names::Path);
        while (Ref file = Ref::steal(PyIter_Next(iterator))) {
            Ref path = call(path_type, foreign_text(std::move(file), "GetFileList() of %R", ds));
            if (Ref id = identity(path)) check(PySet_Add(identities_, id));
            // GDAL does not list the metadata that belongs to a file of the
            // dataset ("roads.shp.xml"), which the cleanup's rule reaches.
            Ref metadata = own(PyUnicode_Concat(str_of(path), n_xml));
            if (Ref id = identity(call(path_type, metadata))) check(PySet_Add(identities_, id));
        }
        if (PyErr_Occurred()) throw_python_error();
    }
    spared_on_this_thread = identities_.get();
}

SourceFilesSpared::~SourceFilesSpared() { spared_on_this_thread = previous_; }

bool SourceFilesSpared::covers(PyObject* path) const {
    Ref id = identity(path);
    return id && check(PySet_Contains(identities_, id));
}

// a: path
Ref cleanup_body(Function&, PyObject* const* a) {
    PyObject* path = a[0];
    Ref directory = getattr(path, names::parent);
    Ref stem = format_empty(getattr(path, names::stem));
    const Py_ssize_t prefix = PyUnicode_GET_LENGTH(stem.get()) + 1;
    Ref entries = own(PyObject_GetIter(call_method(directory, names::glob, stem_pattern(stem))));
    while (Ref entry = Ref::steal(PyIter_Next(entries))) {
        Ref name = foreign_text(getattr(entry, n_name), "the name of %R", entry.get());
        Ref rest = own(PyUnicode_Substring(name, prefix, PY_SSIZE_T_MAX));
        if (!belongs_to_stem(rest)) continue;
        if (!check(PyObject_IsTrue(call_method(entry, names::is_file)))) continue;
        if (spared_on_this_thread != nullptr) {
            Ref id = identity(entry);
            if (id && check(PySet_Contains(spared_on_this_thread, id))) continue;
        }
        call_method(entry, names::unlink);
    }
    if (PyErr_Occurred()) throw_python_error();
    return Ref::borrow(Py_None);
}

}  // namespace vexmora::filestore
