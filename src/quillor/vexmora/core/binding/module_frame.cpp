/*
 * Fills a module's namespace while the module initialises, and holds the body of its thread-count
 * setter. Binding steps store through set(), and a failing call throws PythonError, leaving
 * earlier entries in place. Order matters: bind_path_like needs Union and Path already bound, and
 * bind_initial_thread_count needs threading. Functions and methods receive the same dict as their
 * globals, so a later change to VEXMORA_THREADS is visible to them.
 */
#include "module_frame.hpp"

#include "call.hpp"
#include "names.hpp"

#include <array>

namespace vexmora {
namespace {

const Name n_Union{"Union"};
const Name n_threading{"threading"};
const Name n_active_count{"active_count"};
const Name n_module{"__module__"};
const Name n_qualname{"__qualname__"};
const Name n_doc{"__doc__"};

}  // namespace

Ref set_threads(Function& fn, Arg<"n"> n) {
    Ref one = own(PyLong_FromLong(1));
    // Values below 1 are raised to 1: n = 0 or n = -3 stores 1, while n = 4 stores 4.
    PyObject* value = check(PyObject_RichCompareBool(n, one, Py_GT)) ? n : one.get();
    check(PyDict_SetItem(fn.globals, names::VEXMORA_THREADS, value));
    return Ref::borrow(Py_None);
}

// dict_ is borrowed from the module, so the module must outlive the frame; name_ holds its own
// reference.
ModuleFrame::ModuleFrame(PyObject* module)
    : module_(module), dict_(PyModule_GetDict(module)), name_(own(PyModule_GetNameObject(module))) {}

void ModuleFrame::set(const char* name, PyObject* value) { check(PyDict_SetItemString(dict_, name, value)); }

void ModuleFrame::import_module(const char* module) { set(module, own(PyImport_ImportModule(module))); }

void ModuleFrame::import_from(const char* module, std::initializer_list<const char*> names) {
    // As `from module import a, b`: a name in the list that is a submodule
    // (osgeo's ogr and gdal) gets imported too.
    Ref fromlist = own(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM takes over the reference, hence release(); a Ref that kept it would drop it
    // a second time.
    for (const char* name : names) PyTuple_SET_ITEM(fromlist.get(), i++, own(PyUnicode_FromString(name)).release());
    Ref m = own(PyImport_ImportModuleLevel(module, dict_, nullptr, fromlist, 0));
    for (const char* name : names) set(name, own(PyObject_GetAttrString(m, name)));
}

void ModuleFrame::bind_path_like() {
    // PyObject_GetItem raises KeyError for a missing name, which gives own() an exception to
    // carry.
    Ref union_ = own(PyObject_GetItem(dict_, n_Union));
    Ref path = own(PyObject_GetItem(dict_, names::Path));
    Ref pair = own(PyTuple_Pack(2, reinterpret_cast<PyObject*>(&PyUnicode_Type), path.get()));
    set("PathLike", own(PyObject_GetItem(union_, pair)));
}

void ModuleFrame::bind_initial_thread_count() {
    Ref threading = own(PyObject_GetItem(dict_, n_threading));
    Ref alive = call_method(threading, n_active_count);
    Ref one = own(PyLong_FromLong(1));
    set("VEXMORA_THREADS", check(PyObject_RichCompareBool(alive, one, Py_GT)) ? alive.get() : one.get());
}

void ModuleFrame::add_function(const FunctionSpec& spec) {
    Ref qualname = own(PyUnicode_FromString(spec.name));
    set(spec.name, make_function(spec, qualname, name_, dict_));
}

void ModuleFrame::add_class(const char* name, const char* doc, std::span<const Member> members) {
    Ref ns = own(PyDict_New());
    Ref class_name = own(PyUnicode_FromString(name));
    // Without this entry type() would take __module__ from the globals of whichever Python frame
    // is running.
    check(PyDict_SetItem(ns, n_module, name_));
    check(PyDict_SetItem(ns, n_qualname, class_name));
    check(PyDict_SetItem(ns, n_doc, own(PyUnicode_FromString(doc))));
    for (const Member& member : members) {
        Ref qualname = own(PyUnicode_FromFormat("%s.%s", name, member.spec->name));
        Ref fn = make_function(*member.spec, qualname, name_, dict_);
        // A wrapper holds its own reference to the plain function, so assigning over fn drops only
        // the local one.
        switch (member.kind) {
        case MethodKind::instance:
            break;
        case MethodKind::class_method:
            fn = own(PyClassMethod_New(fn));
            break;
        case MethodKind::static_method:
            fn = own(PyStaticMethod_New(fn));
            break;
        }
        check(PyDict_SetItemString(ns, member.spec->name, fn));
    }
    Ref bases = own(PyTuple_New(0));
    Ref cls = call(reinterpret_cast<PyObject*>(&PyType_Type), class_name, bases, ns);
    set(name, cls);
}

}  // namespace vexmora
