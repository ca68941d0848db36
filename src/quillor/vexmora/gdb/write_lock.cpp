#include "write_lock.hpp"

#include "../core/call.hpp"

#include <chrono>
#include <map>
#include <string>

namespace vexmora::gdb {
namespace {

const Name n_resolve{"resolve"};
constexpr const char* capsule_name = "quillor.vexmora.gdb.GeodatabaseLocks";

// Touched only with the interpreter lock held.
std::map<std::string, std::shared_ptr<GeodatabaseLocks>>& registry() {
    static auto* locks = new std::map<std::string, std::shared_ptr<GeodatabaseLocks>>();
    return *locks;
}

void destroy_capsule(PyObject* capsule) {
    delete static_cast<std::shared_ptr<GeodatabaseLocks>*>(PyCapsule_GetPointer(capsule, capsule_name));
}

}  // namespace

Ref geodatabase_locks(PyObject* path) {
    Ref resolved = str_of(call_method(path, n_resolve));
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(resolved, &size);
    if (text == nullptr) throw_python_error();
    std::shared_ptr<GeodatabaseLocks>& slot = registry()[std::string(text, static_cast<std::size_t>(size))];
    if (!slot) slot = std::make_shared<GeodatabaseLocks>();
    auto* held = new std::shared_ptr<GeodatabaseLocks>(slot);
    PyObject* capsule = PyCapsule_New(held, capsule_name, destroy_capsule);
    if (capsule == nullptr) {
        delete held;
        throw_python_error();
    }
    return Ref::steal(capsule);
}

GeodatabaseLocks& locks_of(PyObject* capsule) {
    return **static_cast<std::shared_ptr<GeodatabaseLocks>*>(PyCapsule_GetPointer(capsule, capsule_name));
}

HeldLock::HeldLock(std::timed_mutex& mutex) : mutex_(mutex) {
    if (mutex_.try_lock()) return;
    for (;;) {
        bool acquired;
        Py_BEGIN_ALLOW_THREADS
        acquired = mutex_.try_lock_for(std::chrono::milliseconds(100));
        Py_END_ALLOW_THREADS
        if (acquired) return;
        if (PyErr_CheckSignals() < 0) throw_python_error();
    }
}

}  // namespace vexmora::gdb
