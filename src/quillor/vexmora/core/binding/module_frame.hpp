// What every module does at import and shares in shape: binding host
// names into its namespace, the worker-thread setting and its setter, and
// classes assembled from function specs through the interpreter's own class
// machinery.
#pragma once

#include "bodies.hpp"
#include "function.hpp"

#include <initializer_list>
#include <span>

namespace vexmora {

enum class MethodKind { instance, class_method, static_method };

struct Member {
    const FunctionSpec* spec;
    MethodKind kind;
};

// Namespace of a module being initialised.
class ModuleFrame {
public:
    explicit ModuleFrame(PyObject* module);

    PyObject* module() const noexcept { return module_; }
    PyObject* dict() const noexcept { return dict_; }
    PyObject* name() const noexcept { return name_.get(); }

    // import <module> as <module>
    void import_module(const char* module);
    // from <module> import <names...>
    void import_from(const char* module, std::initializer_list<const char*> names);
    // PathLike = Union[str, Path], from the namespace's own Union and Path.
    void bind_path_like();
    // VEXMORA_THREADS from threading.active_count(), at least 1.
    void bind_initial_thread_count();

    void add_function(const FunctionSpec& spec);
    // A plain class (base object) with its members in the given order.
    void add_class(const char* name, const char* doc, std::span<const Member> members);

private:
    void set(const char* name, PyObject* value);
    PyObject* module_;
    PyObject* dict_;
    Ref name_;
};

// set_vexmora_threads(n: int) -> None, shared by the three modules; each
// gives its own docstring.
inline constexpr Param set_threads_params[] = {
    {.name = "n", .annotation = "int", .conversion = Conversion::integer},
};
Ref set_threads(Function& fn, Arg<"n"> n);
inline constexpr Body set_threads_body = body<set_threads>(set_threads_params);

// The modules initialise in phases, as extension modules declare it: the
// init function returns the module's definition (PyModuleDef_Init), and the
// interpreter creates the module and runs its exec slot, Init on its frame.

// The exec slot of a module: Init on the frame of the module being
// executed; 0, or -1 with the error set.
template <void (*Init)(ModuleFrame&)>
int exec_module(PyObject* module) noexcept {
    PyObject* done = boundary([&] {
        ready_function_type();
        ModuleFrame frame(module);
        Init(frame);
        return Ref::borrow(Py_None);
    });
    Py_XDECREF(done);
    return done == nullptr ? -1 : 0;
}

// The slots of every module: its exec, and what it supports. The core keeps
// process-wide state (interned names, the function type, start-order
// counters) that belongs to one interpreter and is guarded by the
// interpreter lock: one interpreter per process, with the GIL.
template <void (*Init)(ModuleFrame&)>
inline PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module<Init>)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

// The definition of a module named `name`, with docstring `doc`, that Init
// builds; what its PyInit function hands to PyModuleDef_Init. It lives as
// long as the process image of the module.
template <void (*Init)(ModuleFrame&)>
PyModuleDef module_definition(const char* name, const char* doc) {
    return {
        .m_base = PyModuleDef_HEAD_INIT,
        .m_name = name,
        .m_doc = doc,
        .m_size = 0,
        .m_methods = nullptr,
        .m_slots = module_slots<Init>,
        .m_traverse = nullptr,
        .m_clear = nullptr,
        .m_free = nullptr,
    };
}

}  // namespace vexmora
