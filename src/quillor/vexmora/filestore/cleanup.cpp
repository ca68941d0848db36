// _cleanup_sidecar: every file of the output directory that belongs to the
// output's stem is removed.
//
// A file belongs to the stem when its name is the stem, a dot and one suffix
// without further dots (an empty one included: "roads."), or such a suffix
// followed by ".xml" ("roads.shp.xml", "roads.aux.xml"). Other datasets whose
// stems merely begin with this one ("roads.old.shp") are left alone, and so
// are directories, dangling links and the files of a source being converted
// (SourceFilesSpared).
#include "cleanup.hpp"

#include "../core/gdal/names.hpp"
#include "sources.hpp"

namespace vexmora::filestore {
namespace {

thread_local const SourceFilesSpared* spared_on_this_thread = nullptr;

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

// The files that belong to a dataset that GDAL opened with `ds`'s driver,
// when that is one of the store's two formats.
const DatasetFiles* files_of_driver(const FileFormat& format, PyObject* ds) {
    static const Name n_GetDriver{"GetDriver"};
    PyObject* get_driver = nullptr;
    if (check(PyObject_GetOptionalAttr(ds, n_GetDriver, &get_driver)) == 0) return nullptr;
    Ref getter = Ref::steal(get_driver);
    Ref name = call_method(call(getter), names::GetName);
    if (!PyUnicode_Check(name)) return nullptr;
    for (const FormatTraits* traits : {&format.own, &format.other}) {
        if (PyUnicode_EqualToUTF8(name, traits->driver)) return &traits->files;
    }
    return nullptr;
}

}  // namespace

Ref stem_pattern(PyObject* stem) {
    Ref escaped = own(PyUnicode_Replace(stem, n_bracket, n_bracket_escaped, -1));
    escaped = own(PyUnicode_Replace(escaped, n_star, n_star_escaped, -1));
    escaped = own(PyUnicode_Replace(escaped, n_question, n_question_escaped, -1));
    return own(PyUnicode_Concat(escaped, n_any_suffix));
}

SourceFilesSpared::SourceFilesSpared(const Function& fn, PyObject* ds, PyObject* path)
    : fn_(fn),
      identities_(own(PySet_New(nullptr))),
      belonging_(files_of_driver(specs_of(fn).format, ds)),
      previous_(spared_on_this_thread) {
    Ref path_type = fn.global(names::Path);
    Ref source = call(path_type, path);
    spare(source);
    // GDAL's list leaves out what it does not read itself (attribute and
    // spatial indexes of other tools, a .cpg whose code page the .dbf header
    // names): those are matched by name, against the format's list of what
    // belongs to a dataset.
    if (belonging_ != nullptr) {
        directory_ = identity(getattr(source, names::parent));
        stem_ = own(PyUnicode_FromFormat("%U.", format_empty(getattr(source, names::stem)).get()));
    }
    // Asking for the list makes GDAL check a Shapefile's spatial index, and a
    // corrupt .sbn raises here although GDAL reads the features without it:
    // the Shapefile's own files are then matched by name alone.
    PyObject* listed = PyObject_CallMethodNoArgs(ds, names::GetFileList);
    if (listed == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) throw_python_error();
        PyErr_Clear();
    }
    Ref files = Ref::steal(listed);
    if (files && files.get() != Py_None) {
        Ref iterator = own(PyObject_GetIter(files));
        while (Ref file = Ref::steal(PyIter_Next(iterator))) {
            spare(call(path_type, foreign_text(std::move(file), "GetFileList() of %R", ds)));
        }
        if (PyErr_Occurred()) throw_python_error();
    }
    spared_on_this_thread = this;
}

SourceFilesSpared::~SourceFilesSpared() { spared_on_this_thread = previous_; }

// The file at `path` and the metadata that belongs to it ("roads.shp.xml"),
// which GDAL does not list and the cleanup's rule reaches; those that exist.
void SourceFilesSpared::spare(PyObject* path) {
    if (Ref id = identity(path)) check(PySet_Add(identities_, id));
    Ref metadata = own(PyUnicode_Concat(str_of(path), n_xml));
    if (Ref id = identity(call(fn_.global(names::Path), metadata))) check(PySet_Add(identities_, id));
}

// Whether `path` is named the source's stem and a suffix that belongs to
// its format (ASCII case aside, optionally followed by ".xml"), in the
// source's directory.
bool SourceFilesSpared::named_as_belonging(PyObject* path) const {
    if (belonging_ == nullptr || !directory_) return false;
    Ref name = getattr(path, n_name);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(name.get());
    const Py_ssize_t prefix = PyUnicode_GET_LENGTH(stem_.get());
    if (check(static_cast<int>(PyUnicode_Tailmatch(name, stem_, 0, prefix, -1))) == 0) return false;
    Ref suffix = ascii_folded(own(PyUnicode_Substring(name, prefix - 1, n)));
    const Py_ssize_t length = PyUnicode_GET_LENGTH(suffix.get());
    if (check(static_cast<int>(PyUnicode_Tailmatch(suffix, n_xml, 0, length, 1))) == 1) {
        suffix = own(PyUnicode_Substring(suffix, 0, length - 4));
    }
    bool listed = false;
    for (const char* own_suffix : belonging_->belonging) listed = listed || PyUnicode_EqualToUTF8(suffix, own_suffix);
    if (!listed) return false;
    Ref directory = identity(getattr(path, names::parent));
    return directory && check(PyObject_RichCompareBool(directory, directory_, Py_EQ));
}

bool SourceFilesSpared::covers(PyObject* path) const {
    Ref id = identity(path);
    if (!id) return false;
    return check(PySet_Contains(identities_, id)) || named_as_belonging(path);
}

void SourceFilesSpared::refuse_writing_over(PyObject* out, const DatasetFiles& files) const {
    for (const char* suffix : files.written) {
        Ref file = sibling_file(out, suffix);
        if (covers(file)) {
            PyErr_Format(PyExc_ValueError, "Output %S would write %S, a file of the source being converted",
                         str_of(out).get(), str_of(file).get());
            throw_python_error();
        }
    }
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
        if (spared_on_this_thread != nullptr && spared_on_this_thread->covers(entry)) continue;
        call_method(entry, names::unlink);
    }
    if (PyErr_Occurred()) throw_python_error();
    return Ref::borrow(Py_None);
}

}  // namespace vexmora::filestore
