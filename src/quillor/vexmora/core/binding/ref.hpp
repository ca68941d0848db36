// Owning handles around PyObject* and the error convention of the core.
//
// Every C API call that can fail goes through check()/own(): on failure the
// raised Python exception is taken out of the thread state into a
// PythonError, which owns it while the C++ stack unwinds, releasing every Ref
// on the way, up to the function-object boundary that raises it again and
// returns NULL. No exception is set in the thread state while C++ unwinds, so
// destructors and handlers call into Python as anywhere else; no C++
// exception ever crosses into the interpreter.
#pragma once

#include <Python.h>

#include <new>
#include <utility>

namespace vexmora {

// A raised Python exception, owned while it travels as a C++ exception.
// Made and destroyed with the interpreter lock held, as every Python object.
class PythonError {
public:
    // Takes the exception being raised out of the thread state (none, when
    // a body broke the convention; the boundary then reports that).
    PythonError() noexcept : exception_(PyErr_GetRaisedException()) {}
    PythonError(const PythonError& other) noexcept : exception_(Py_XNewRef(other.exception_)) {}
    PythonError(PythonError&& other) noexcept : exception_(std::exchange(other.exception_, nullptr)) {}
    PythonError& operator=(const PythonError&) = delete;
    ~PythonError() { Py_XDECREF(exception_); }

    // The exception object (borrowed).
    PyObject* value() const noexcept { return exception_; }
    // Whether it is an instance of `type` (a class or a tuple of classes).
    bool matches(PyObject* type) const noexcept { return PyErr_GivenExceptionMatches(exception_, type); }
    // Raises it again in the thread state, handing it over.
    void restore() noexcept { PyErr_SetRaisedException(std::exchange(exception_, nullptr)); }
    // Adds a note, `format` with its one object, to the exception (PEP 678:
    // shown with its traceback; type, message and identity stay). A note
    // that cannot be made is left out: the error matters more.
    void add_note(const char* format, PyObject* object) noexcept;

private:
    PyObject* exception_;
};

// Takes the exception just raised by a C API call and throws it.
[[noreturn]] inline void throw_python_error() { throw PythonError(); }

// An owned (strong) reference; null when empty. Move-only.
class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) drop(std::exchange(ptr_, std::exchange(other.ptr_, nullptr)));
        return *this;
    }
    ~Ref() { drop(ptr_); }

    // Takes over a new reference.
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Adds a reference to a borrowed one.
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return ptr_; }
    operator PyObject*() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    // Hands the reference to the caller.
    PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }

private:
    explicit Ref(PyObject* p) noexcept : ptr_(p) {}

    static void drop(PyObject* p) noexcept { Py_XDECREF(p); }
    PyObject* ptr_ = nullptr;
};

// A new reference from a C API call, or PythonError if it failed.
inline Ref own(PyObject* p) {
    if (p == nullptr) throw_python_error();
    return Ref::steal(p);
}

// A C API status (-1 on failure) checked.
inline int check(int status) {
    if (status < 0) throw_python_error();
    return status;
}

// Runs a body that may throw PythonError and returns its result as a new
// reference, or NULL with the exception raised again. The only place where
// the C++ error convention meets the interpreter's.
template <class Body>
PyObject* boundary(Body&& body) noexcept {
    try {
        return body().release();
    } catch (PythonError& error) {
        error.restore();
        return nullptr;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in quillor.vexmora");
        return nullptr;
    }
}

}  // namespace vexmora
