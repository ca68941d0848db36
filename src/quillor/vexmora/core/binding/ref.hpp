// Owning handles around PyObject* and the error convention of the core.
//
// Every C API call that can fail goes through check()/own(): on failure the
// Python exception stays set and PythonError unwinds the C++ stack, releasing
// every Ref on the way, up to the function-object boundary that turns it back
// into a NULL return. No C++ exception ever crosses into the interpreter.
#pragma once

#include <Python.h>

#include <new>
#include <utility>

namespace vexmora {

// Thrown when a Python exception is set and the current call must fail.
struct PythonError {};

[[noreturn]] inline void throw_python_error() { throw PythonError{}; }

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

    // Releases a reference. Refs are mostly released while an error unwinds
    // the stack, with the exception set; a last reference then runs its
    // object's destructor (closing a GDAL dataset, say) with the exception
    // put aside, as the interpreter does for its own frames.
    static void drop(PyObject* p) noexcept {
        if (p == nullptr) return;
        if (Py_REFCNT(p) != 1 || !PyErr_Occurred()) {
            Py_DECREF(p);
            return;
        }
        PyObject* pending = PyErr_GetRaisedException();
        Py_DECREF(p);
        if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
        PyErr_SetRaisedException(pending);
    }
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
// reference, or NULL with the exception set. The only place where the C++
// error convention meets the interpreter's.
template <class Body>
PyObject* boundary(Body&& body) noexcept {
    try {
        return body().release();
    } catch (const PythonError&) {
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
