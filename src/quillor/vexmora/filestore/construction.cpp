// File store construction and source discovery.
#include "../core/gdal/names.hpp"
#include "file_store.hpp"

namespace vexmora::filestore {
namespace {

// GetDriverByName answers None for a driver that GDAL was built without, which is turned into an
// error here, at construction, rather than in a later task.
void require_driver(const Function& fn, const char* driver) {
    Ref name = new_str(driver);
    Ref found = call_method(fn.global(names::ogr), names::GetDriverByName, name);
    if (found.get() == Py_None) {
        PyErr_Format(PyExc_RuntimeError, "GDAL %s driver not available", driver);
        throw_python_error();
    }
}

}  // namespace

Ref init_body(Function& fn, Arg<"self"> self, Arg<"store_path"> store_path, Arg<"mode"> mode) {
    const FileFormat& format = specs_of(fn).format;
    Ref path = call(fn.global(names::Path), store_path);
    check(PyObject_SetAttr(self, specs_of(fn).path_attribute, path));
    // Only the exact text "open" asks for the path to exist; another mode goes straight on to the
    // driver checks.
    if (PyUnicode_EqualToUTF8(mode, "open") && !check(PyObject_IsTrue(call_method(path, names::exists)))) {
        PyErr_SetObject(PyExc_FileNotFoundError, path);
        throw_python_error();
    }
    require_driver(fn, format.own.driver);
    require_driver(fn, format.other.driver);
    return Ref::borrow(Py_None);
}

Ref discovery_body(Function& fn, Arg<"self"> self, Arg<"tables"> tables) {
    const FileFormat& format = specs_of(fn).format;
    Ref store = getattr(self, specs_of(fn).path_attribute);
    Ref files;
    if (check(PyObject_IsTrue(call_method(store, names::is_file)))) {
        files = own(PyList_New(1));
        // PyList_SET_ITEM takes over a reference, so a new one is made and `store` keeps its own.
        PyList_SET_ITEM(files.get(), 0, Py_NewRef(store.get()));
    } else {
        Ref pattern = new_str(format.own.pattern);
        files = own(PySequence_List(call_method(store, names::glob, pattern)));
        check(PyList_Sort(files));
    }
    // None and an empty collection are both false and keep every file.
    if (!check(PyObject_IsTrue(tables))) return files;

    // A set reads the iterable once and drops duplicates. With tables ["roads"], roads.shp and
    // rivers.shp give [roads.shp]; the sorted order is kept, and a single store file is filtered
    // too.
    Ref allowed = own(PySet_New(tables));
    Ref selected = own(PyList_New(0));
    const Py_ssize_t n = PyList_GET_SIZE(files.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* file = PyList_GET_ITEM(files.get(), i);
        if (check(PySet_Contains(allowed, getattr(file, names::stem)))) check(PyList_Append(selected, file));
    }
    return selected;
}

}  // namespace vexmora::filestore
