// C++ state that Python objects (task functions) carry: an object owned by a
// capsule, made with it and deleted when the capsule goes.
#pragma once

#include "ref.hpp"

#include <memory>
#include <utility>

namespace vexmora {

// A new capsule named `name` owning a T made of `args`.
template <class T, class... Args>
Ref make_capsule(const char* name, Args&&... args) {
    auto object = std::make_unique<T>(std::forward<Args>(args)...);
    PyObject* capsule = PyCapsule_New(object.get(), name, [](PyObject* self) {
        delete static_cast<T*>(PyCapsule_GetPointer(self, PyCapsule_GetName(self)));
    });
    if (capsule == nullptr) throw_python_error();
    object.release();
    return Ref::steal(capsule);
}

// The T of a capsule made by make_capsule<T>(name, ...).
template <class T>
T& capsule_object(PyObject* capsule, const char* name) {
    return *static_cast<T*>(PyCapsule_GetPointer(capsule, name));
}

}  // namespace vexmora
