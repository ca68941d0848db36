#include "spared_sources.hpp"

#include "../binding/call.hpp"
#include "../gdal/names.hpp"

namespace vexmora {
namespace {

thread_local const SourceFilesSpared* spared_here = nullptr;

const Name n_name{"name"};
const Name n_stat{"stat"};
const Name n_st_dev{"st_dev"};
const Name n_st_ino{"st_ino"};
const Name n_xml{".xml"};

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

// The files that belong to a dataset that GDAL opened with `ds`'s driver,
// when that is one of `formats`.
const DatasetFiles* files_of_driver(std::span<const FormatTraits* const> formats, PyObject* ds) {
    static const Name n_GetDriver{"GetDriver"};
    PyObject* get_driver = nullptr;
    if (check(PyObject_GetOptionalAttr(ds, n_GetDriver, &get_driver)) == 0) return nullptr;
    Ref getter = Ref::steal(get_driver);
    Ref name = call_method(call(getter), names::GetName);
    if (!PyUnicode_Check(name)) return nullptr;
    for (const FormatTraits* traits : formats) {
        if (PyUnicode_EqualToUTF8(name, traits->driver)) return &traits->files;
    }
    return nullptr;
}

}  // namespace

SourceFilesSpared::SourceFilesSpared(const Function& fn, PyObject* ds, PyObject* path,
                                     std::span<const FormatTraits* const> formats)
    : fn_(fn),
      identities_(own(PySet_New(nullptr))),
      belonging_(files_of_driver(formats, ds)),
      previous_(spared_here) {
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
    spared_here = this;
}

SourceFilesSpared::~SourceFilesSpared() { spared_here = previous_; }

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
    Ref suffix = mapped(own(PyUnicode_Substring(name, prefix - 1, n)), ascii_lower);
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

bool spared_on_this_thread(PyObject* path) { return spared_here != nullptr && spared_here->covers(path); }

}  // namespace vexmora
