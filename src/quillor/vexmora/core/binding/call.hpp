// Small helpers for calling into the interpreter with the PythonError
// convention of ref.hpp: attribute access, calls with positional and keyword
// arguments through vectorcall, interned names.
#pragma once

#include "ref.hpp"

#include <array>
#include <cstddef>

namespace vexmora {

// An interned str made on first use and kept for the life of the process
// (each extension module has its own copies, as each links its own core).
class Name {
public:
    constexpr explicit Name(const char* text) noexcept : text_(text) {}
    PyObject* get() const {
        if (obj_ == nullptr) {
            obj_ = PyUnicode_InternFromString(text_);
            if (obj_ == nullptr) throw_python_error();
        }
        return obj_;
    }
    operator PyObject*() const { return get(); }
    const char* text() const noexcept { return text_; }

private:
    const char* text_;
    mutable PyObject* obj_ = nullptr;
};

// A tuple of keyword names for vectorcall, built once.
template <std::size_t N>
class KeywordNames {
public:
    template <class... Names>
    constexpr explicit KeywordNames(const Names&... names) noexcept : names_{&names...} {}
    PyObject* get() const {
        if (tuple_ == nullptr) {
            Ref t = own(PyTuple_New(static_cast<Py_ssize_t>(N)));
            for (std::size_t i = 0; i < N; ++i) {
                PyObject* s = names_[i]->get();
                Py_INCREF(s);
                PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), s);
            }
            tuple_ = t.release();
        }
        return tuple_;
    }

private:
    std::array<const Name*, N> names_;
    mutable PyObject* tuple_ = nullptr;
};
template <class... Names>
KeywordNames(const Names&...) -> KeywordNames<sizeof...(Names)>;

inline PyObject* as_ptr(PyObject* p) noexcept { return p; }
inline PyObject* as_ptr(const Ref& r) noexcept { return r.get(); }
inline PyObject* as_ptr(const Name& n) { return n.get(); }

inline Ref getattr(PyObject* obj, PyObject* name) { return own(PyObject_GetAttr(obj, name)); }

// callable(*args)
template <class... Args>
Ref call(PyObject* callable, const Args&... args) {
    PyObject* argv[] = {nullptr, as_ptr(args)...};
    return own(PyObject_Vectorcall(callable, argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.name(*args)
template <class... Args>
Ref call_method(PyObject* obj, PyObject* name, const Args&... args) {
    PyObject* argv[] = {obj, as_ptr(args)...};
    return own(PyObject_VectorcallMethod(name, argv, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// callable(*positional, **dict(zip(keywords, values))), the values following
// the positional arguments in one array, as vectorcall wants them.
template <std::size_t N, std::size_t K>
Ref call_kw(PyObject* callable, std::size_t npositional, const std::array<PyObject*, N>& argv,
            const KeywordNames<K>& keywords) {
    static_assert(K <= N);
    return own(PyObject_Vectorcall(callable, argv.data(), npositional, keywords.get()));
}

// str(obj)
inline Ref str_of(PyObject* obj) { return own(PyObject_Str(obj)); }

// format(obj, ""): a str is itself, an int its decimal digits, anything else
// what its __format__ gives.
inline Ref format_empty(PyObject* obj) {
    if (PyUnicode_CheckExact(obj)) return Ref::borrow(obj);
    return own(PyObject_Format(obj, nullptr));
}

inline Ref new_str(const char* text) { return own(PyUnicode_FromString(text)); }

// ASCII letters in lower case, every other code point as it is: how GDAL's
// drivers fold the case of names.
constexpr Py_UCS4 ascii_lower(Py_UCS4 c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// A copy of the str `text` with every code point passed through `map`.
template <class Map>
Ref mapped(PyObject* text, Map map) {
    Py_UCS4* chars = PyUnicode_AsUCS4Copy(text);
    if (chars == nullptr) throw_python_error();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < length; ++i) chars[i] = map(chars[i]);
    PyObject* result = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars, length);
    PyMem_Free(chars);
    return own(result);
}

// [item] as a new list.
inline Ref list_of(PyObject* item) {
    Ref list = own(PyList_New(1));
    PyList_SET_ITEM(list.get(), 0, Py_NewRef(item));
    return list;
}

// Text handed back by GDAL's bindings or whatever stands in for them in the
// module namespace (a layer name, a file name): the C++ reads it as a str, so
// anything else is refused here, where it comes in, with TypeError naming its
// source, a PyUnicode_FromFormat format with its arguments ("GetName() of
// layer %zd", i).
template <class... Args>
Ref foreign_text(Ref value, const char* source_format, Args... args) {
    if (PyUnicode_Check(value.get())) return value;
    Ref source = own(PyUnicode_FromFormat(source_format, args...));
    PyErr_Format(PyExc_TypeError, "expected str from %U, got %.200s", source.get(), Py_TYPE(value.get())->tp_name);
    throw_python_error();
}

}  // namespace vexmora
