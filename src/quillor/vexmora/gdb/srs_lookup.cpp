/*
 * Switches one GDAL option off for the calling thread and puts it back on destruction. The
 * constructor needs both the getter and the setter, and set_ tells the destructor whether there is
 * anything to undo.
 */
#include "srs_lookup.hpp"

#include "../core/binding/call.hpp"
#include "../core/gdal/names.hpp"

namespace vexmora::gdb {
namespace {

const Name n_GetThreadLocalConfigOption{"GetThreadLocalConfigOption"};
const Name n_SetThreadLocalConfigOption{"SetThreadLocalConfigOption"};
const Name n_USE_OSR_FIND_MATCHES{"USE_OSR_FIND_MATCHES"};
const Name n_NO{"NO"};

// obj.<name>, or null when obj has none.
Ref optional_attr(PyObject* obj, PyObject* name) {
    PyObject* found = nullptr;
    check(PyObject_GetOptionalAttr(obj, name, &found));
    return Ref::steal(found);
}

}  // namespace

LookupOff::LookupOff(const Function& fn) {
    Ref gdal = fn.global(names::gdal);
    Ref get = optional_attr(gdal, n_GetThreadLocalConfigOption);
    Ref set = get ? optional_attr(gdal, n_SetThreadLocalConfigOption) : Ref{};
    if (!set) return;
    // None is the default asked for, so a thread without a value of its own gets None back.
    previous_ = call(get, n_USE_OSR_FIND_MATCHES, Py_None);
    call(set, n_USE_OSR_FIND_MATCHES, n_NO);
    set_ = std::move(set);
}

LookupOff::~LookupOff() {
    if (!set_) return;
    PyObject* done = PyObject_CallFunctionObjArgs(set_, n_USE_OSR_FIND_MATCHES.get(), previous_.get(), nullptr);
    // A destructor must not throw, so a failed restore is only reported.
    if (done == nullptr) PyErr_WriteUnraisable(set_);
    Py_XDECREF(done);
}

}  // namespace vexmora::gdb
