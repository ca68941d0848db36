// What every module does at import and shares in shape: binding host
// names into its namespace, the worker-thread setting and its setter, and
// classes assembled from function specs through the interpreter's own class
// machinery.
#pragma once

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
extern const std::span<const Param> set_threads_params;
Ref set_threads_body(Function& self, PyObject* const* args);

// Builds a module: creates it from def, runs init on its frame, and returns
// it as the module init function must (NULL with the error set on failure).
template <class Init>
PyObject* build_module(PyModuleDef& def, Init&& init) noexcept {
    return boundary([&] {
        ready_function_type();
        Ref module = own(PyModule_Create(&def));
        ModuleFrame frame(module);
        init(frame);
        return module;
    });
}

}  // namespace vexmora
