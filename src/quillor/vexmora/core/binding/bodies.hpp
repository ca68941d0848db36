// Bodies that take their parameters by name.
//
// A body is a C++ function whose parameters after the Function& are the
// bound arguments, each an Arg named after its parameter, in parameter order:
//
//     Ref gdb2pg(Function& fn, Arg<"self"> self, Arg<"connection"> connection, ...);
//     const FunctionSpec gdb2pg_spec{..., .params = gdb2pg_params, .body = body<gdb2pg>(gdb2pg_params)};
//
// body<F>(params) checks at compile time that F takes as many arguments as
// the Param table declares, named as it names them, and gives the Body that
// unpacks the bound arguments into F. A task function's body may take, right
// after the Function&, the struct of its captured values (closure.hpp).
#pragma once

#include "closure.hpp"
#include "function.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <span>
#include <utility>

namespace vexmora {

// A parameter name as a template argument.
template <std::size_t N>
struct ParamName {
    char text[N];
    consteval ParamName(const char (&name)[N]) { std::copy_n(name, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// A bound argument (borrowed), named after its parameter.
template <ParamName Name>
struct Arg {
    PyObject* object;

    static constexpr std::string_view name = Name.view();
    PyObject* get() const noexcept { return object; }
    operator PyObject*() const noexcept { return object; }
};

namespace detail {

template <class T>
struct IsArg : std::false_type {};
template <ParamName Name>
struct IsArg<Arg<Name>> : std::true_type {};

// What a body takes: its arguments, and the struct of its captured values
// if it has one.
template <class F>
struct BodyShape;

template <class... Args>
struct BodyShape<Ref (*)(Function&, Args...)> {
    static_assert((IsArg<Args>::value && ...), "a body's parameters after the Function& are Args");
    using Closure = void;
    static constexpr std::size_t arity = sizeof...(Args);
    static constexpr std::string_view names[] = {Args::name..., {}};

    template <auto F, std::size_t... I>
    static Ref call(Function& fn, PyObject* const* args, std::index_sequence<I...>) {
        return F(fn, Args{args[I]}...);
    }
};

template <class C, class... Args>
    requires(!IsArg<std::remove_cvref_t<C>>::value)
struct BodyShape<Ref (*)(Function&, C, Args...)> : BodyShape<Ref (*)(Function&, Args...)> {
    using Closure = std::remove_cvref_t<C>;

    template <auto F, std::size_t... I>
    static Ref call(Function& fn, PyObject* const* args, std::index_sequence<I...>) {
        return F(fn, closure_of<Closure>(fn), Args{args[I]}...);
    }
};

template <auto F>
Ref invoke(Function& fn, PyObject* const* args) {
    using Shape = BodyShape<decltype(F)>;
    return Shape::template call<F>(fn, args, std::make_index_sequence<Shape::arity>{});
}

// Not a constant expression: reached only when the names differ, which
// makes body<F>() fail to compile there.
inline void parameter_names_differ_from_the_param_table() {}

}  // namespace detail

// The Body that calls F with the arguments bound by `params`.
template <auto F, std::size_t N>
consteval Body body(const Param (&params)[N]) {
    using Shape = detail::BodyShape<decltype(F)>;
    static_assert(Shape::arity == N, "the body takes another number of arguments than its Param table declares");
    for (std::size_t i = 0; i < N; ++i) {
        if (Shape::names[i] != std::string_view(params[i].name)) detail::parameter_names_differ_from_the_param_table();
    }
    return &detail::invoke<F>;
}

// The spec of a task function whose captured values are a C: made only by
// task_function_spec from a body that takes a C, and made into a function
// only with a C (make_task_function), so that the two cannot disagree.
template <class C>
struct TaskFunctionSpec {
    FunctionSpec function;
};

// The captured values that the body F takes.
template <auto F>
using ClosureOf = typename detail::BodyShape<decltype(F)>::Closure;

// The spec of a nested task function named `name`, no docstring, whose body
// F takes its arguments as `Params` declares them; `params` is the table the
// function shows (Params with format-given names, or Params itself).
template <auto F, const auto& Params>
TaskFunctionSpec<ClosureOf<F>> task_function_spec(const char* name, std::span<const Param> params,
                                                  const char* return_annotation, const void* data = nullptr) {
    static_assert(!std::is_void_v<ClosureOf<F>>, "a task function's body takes its captured values");
    return {{name, params, return_annotation, nullptr, body<F>(Params), data}};
}

// A nested task function of `parent` capturing `values`.
template <class C>
Ref make_task_function(const Function& parent, const TaskFunctionSpec<C>& spec, const C& values) {
    return make_nested_function(parent, spec.function, pack_closure(values));
}

}  // namespace vexmora
