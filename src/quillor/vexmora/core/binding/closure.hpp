// The captured values of a nested function, as a struct of named members:
//
//     struct ExportTask {
//         PyObject* output_dir;
//         PyObject* self;
//     };
//
// pack_closure() lays the members into the function's closure tuple in
// declaration order, closure_of() reads them back the same way (borrowed
// from the tuple, which the function holds). Values are set by name where
// the function is made (ExportTask{.output_dir = ..., .self = ...}), so the
// maker and the body cannot disagree about which is which.
#pragma once

#include "function.hpp"

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace vexmora {

// A struct of up to 8 PyObject* members, or an empty one (a part of a
// composed closure that captures nothing).
template <class C>
concept ClosureStruct = std::is_aggregate_v<C> &&
                        (std::is_empty_v<C> || (sizeof(C) % sizeof(PyObject*) == 0 &&
                                                sizeof(C) / sizeof(PyObject*) >= 1 &&
                                                sizeof(C) / sizeof(PyObject*) <= 8));

template <ClosureStruct C>
inline constexpr std::size_t closure_size = std::is_empty_v<C> ? 0 : sizeof(C) / sizeof(PyObject*);

namespace detail {

// The members in declaration order; a struct whose members are not exactly
// closure_size<C> PyObject* does not compile here.
template <ClosureStruct C>
std::array<PyObject*, closure_size<C>> closure_members(const C& c) {
    constexpr std::size_t n = closure_size<C>;
    if constexpr (n == 0) {
        return {};
    } else if constexpr (n == 1) {
        const auto& [a] = c;
        return {a};
    } else if constexpr (n == 2) {
        const auto& [a, b] = c;
        return {a, b};
    } else if constexpr (n == 3) {
        const auto& [a, b, d] = c;
        return {a, b, d};
    } else if constexpr (n == 4) {
        const auto& [a, b, d, e] = c;
        return {a, b, d, e};
    } else if constexpr (n == 5) {
        const auto& [a, b, d, e, f] = c;
        return {a, b, d, e, f};
    } else if constexpr (n == 6) {
        const auto& [a, b, d, e, f, g] = c;
        return {a, b, d, e, f, g};
    } else if constexpr (n == 7) {
        const auto& [a, b, d, e, f, g, h] = c;
        return {a, b, d, e, f, g, h};
    } else {
        const auto& [a, b, d, e, f, g, h, i] = c;
        return {a, b, d, e, f, g, h, i};
    }
}

template <class C, std::size_t... I>
C closure_from([[maybe_unused]] PyObject* tuple, std::index_sequence<I...>) {
    return C{PyTuple_GET_ITEM(tuple, I)...};
}

}  // namespace detail

// How a struct of captured values is laid into a tuple and read back. A flat
// ClosureStruct is its members in declaration order; a composed closure
// (one made of parts) specialises this.
template <class C>
struct ClosureCodec {
    static_assert(ClosureStruct<C>, "captured values are PyObject* members, or a composed closure");

    static Ref pack(const C& values) {
        const auto members = detail::closure_members(values);
        Ref tuple = own(PyTuple_New(static_cast<Py_ssize_t>(members.size())));
        for (std::size_t i = 0; i < members.size(); ++i) {
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), Py_NewRef(members[i]));
        }
        return tuple;
    }
    // Members borrowed from `tuple`, which the function holds.
    static C read(PyObject* tuple) {
        return detail::closure_from<C>(tuple, std::make_index_sequence<closure_size<C>>{});
    }
};

// A tuple of the captured values `values`.
template <class C>
Ref pack_closure(const C& values) {
    return ClosureCodec<C>::pack(values);
}

// The captured values of `fn`, made by pack_closure<C>.
template <class C>
C closure_of(const Function& fn) {
    return ClosureCodec<C>::read(fn.closure);
}

}  // namespace vexmora
