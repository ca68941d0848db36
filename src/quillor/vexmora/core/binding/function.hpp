// The function object of every callable of the three modules.
//
// A Function is described by a static FunctionSpec: its parameters (name,
// kind, annotation text, default, conversion at entry), return annotation,
// docstring and C++ body. Calls go through vectorcall: the arguments are bound
// the way the interpreter binds a Python function's parameters, converted by
// annotation, and handed to the body as one array in parameter order. The
// object carries __name__, __qualname__, __module__, __doc__, __defaults__,
// __kwdefaults__, __annotations__ and __signature__, binds as an instance
// method when stored in a class (classmethod/staticmethod wrap it for the
// other kinds), and may close over captured values (the nested task
// functions). A failing body adds a traceback entry named after the
// function's qualified name.
#pragma once

#include "ref.hpp"

#include <cstddef>
#include <span>

namespace vexmora {

// What happens to an argument after binding, before the body runs.
enum class Conversion {
    none,        // any object, unchanged
    exact_str,   // type must be exactly str
    exact_dict,  // type must be exactly dict
    truth,       // replaced by True or False (its truth value)
    integer,     // exact int unchanged; other numbers through int(); else refused
};

enum class ParamKind { positional_or_keyword, keyword_only };

// Default of a parameter, made once when the function object is created.
struct Default {
    enum class Kind { required, none, true_value, false_value, text };
    Kind kind = Kind::required;
    const char* text = nullptr;

    static constexpr Default required() { return {}; }
    static constexpr Default none_value() { return {Kind::none, nullptr}; }
    static constexpr Default boolean(bool v) { return {v ? Kind::true_value : Kind::false_value, nullptr}; }
    static constexpr Default str(const char* t) { return {Kind::text, t}; }
};

struct Param {
    const char* name;
    ParamKind kind = ParamKind::positional_or_keyword;
    const char* annotation = nullptr;  // annotation text, or none
    Default default_value = Default::required();
    Conversion conversion = Conversion::none;
};

// A keyword-only parameter.
constexpr Param keyword(const char* name, const char* annotation, Default default_value,
                        Conversion conversion = Conversion::none) {
    return {.name = name, .kind = ParamKind::keyword_only, .annotation = annotation,
            .default_value = default_value, .conversion = conversion};
}

struct Function;

// The body: receives the function object (for its globals, closure and spec)
// and the bound, converted arguments in parameter order. Returns a new
// reference; may throw PythonError. Made from a C++ function that takes its
// parameters by name by body<F>() (bodies.hpp).
using Body = Ref (*)(Function& fn, PyObject* const* args);

struct FunctionSpec {
    const char* name;
    std::span<const Param> params;
    const char* return_annotation;  // annotation text, or none
    const char* doc;                // docstring, or none
    Body body;
    const void* data = nullptr;  // read by bodies shared between several specs
};

// The most parameters any callable has; bound arguments live on the stack.
inline constexpr std::size_t max_params = 8;

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;       // the module's __name__
    PyObject* doc;
    PyObject* param_names;  // tuple of interned str, in parameter order
    PyObject* defaults;     // tuple of positional defaults, or NULL
    PyObject* kwdefaults;   // dict of keyword-only defaults, or NULL
    PyObject* annotations;  // dict, made on first access
    PyObject* signature;    // inspect.Signature, made on first access
    PyObject* globals;      // the module namespace
    PyObject* closure;      // tuple of captured values, or NULL
    PyObject* dict;
    PyObject* weakreflist;
    PyObject* code;         // code object of its traceback entries, or NULL
    Py_ssize_t n_positional;        // positional-or-keyword parameters
    Py_ssize_t n_positional_required;

    // The value of name in the module namespace, falling back to the
    // builtins; NameError "name '...' is not defined" when neither has it.
    Ref global(PyObject* name) const;
};

// Makes the Function type ready; called once from each module's init.
void ready_function_type();

// A new function object. qualname and globals are borrowed; closure is a
// tuple of captured values or NULL.
Ref make_function(const FunctionSpec& spec, PyObject* qualname, PyObject* module_name, PyObject* globals,
                  PyObject* closure = nullptr);

// A nested function made inside the body of `parent`: same module and
// namespace, the captured values `closure` (closure.hpp), and the qualified
// name "<parent's qualified name>.<locals>.<name>", as Python names a
// function defined in another's body.
Ref make_nested_function(const Function& parent, const FunctionSpec& spec, Ref closure);

}  // namespace vexmora
