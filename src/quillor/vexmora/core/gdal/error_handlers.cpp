/*
 * Pushes a handler on construction and pops it at most once, with pushed_ recording whether a pop
 * is still owed.
 */
#include "error_handlers.hpp"

#include "../binding/call.hpp"
#include "names.hpp"

namespace vexmora {
namespace {
const Name n_SetCurrentErrorHandlerCatchDebug{"SetCurrentErrorHandlerCatchDebug"};
}  // namespace

PushedErrorHandler::PushedErrorHandler(const Function& fn, PyObject* handler, Debug debug)
    : gdal_(fn.global(names::gdal)) {
    call_method(gdal_, names::PushErrorHandler, handler);
    // Set only after the push succeeded, so a failed push leaves nothing to pop.
    pushed_ = true;
    if (debug == Debug::caught) return;
    try {
        call_method(gdal_, n_SetCurrentErrorHandlerCatchDebug, Py_False);
    } catch (const PythonError&) {
        pop();  // a constructor that throws gets no destructor call
        throw;
    }
}

void PushedErrorHandler::pop() noexcept {
    if (!pushed_) return;
    pushed_ = false;
    // Python code must not be called with an exception set, so it is put aside here and restored
    // last; null simply restores "no exception".
    PyObject* raised = PyErr_GetRaisedException();
    PyObject* popped = PyObject_CallMethodNoArgs(gdal_, names::PopErrorHandler);
    if (popped == nullptr) {
        PyErr_FormatUnraisable("Exception ignored while popping a GDAL error handler from %R", gdal_.get());
    }
    Py_XDECREF(popped);
    PyErr_SetRaisedException(raised);
}

}  // namespace vexmora
