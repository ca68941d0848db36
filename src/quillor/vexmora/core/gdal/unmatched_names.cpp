#include "unmatched_names.hpp"

#include "../binding/call.hpp"

namespace vexmora {
namespace {

const Name n_stem{"stem"};

// Runs `body`; an ordinary exception it raises is dropped and false
// returned: the warning is an addition to a call that has already done its
// listing, and does not fail it.
template <class Body>
bool quietly(Body&& body) {
    try {
        body();
        return true;
    } catch (const PythonError& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return false;
    }
}

// The key under which an item is selected by a name of the allow-list.
Ref key_of(PyObject* item, bool items_are_names) {
    if (items_are_names) return Ref::borrow(item);
    Ref stem = Ref::steal(PyObject_GetAttr(item, n_stem));
    if (stem) return stem;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_python_error();
    PyErr_Clear();
    return Ref::borrow(item);
}

}  // namespace

AllowList::AllowList(PyObject* tables) : given_(tables) {
    if (tables == nullptr || tables == Py_None) return;
    // A truth test or an iteration that fails is the listing's to raise.
    const int truth = PyObject_IsTrue(tables);
    if (truth <= 0) {
        PyErr_Clear();
        return;
    }
    if (!PyUnicode_Check(tables)) {
        Ref iterator = Ref::steal(PyObject_GetIter(tables));
        if (!iterator) {
            PyErr_Clear();
            return;
        }
        if (iterator.get() == tables) {
            Ref itertools = own(PyImport_ImportModule("itertools"));
            static const Name n_tee{"tee"};
            Ref copies = call_method(itertools, n_tee, tables);
            listing_ = Ref::borrow(PyTuple_GET_ITEM(copies.get(), 0));
            names_ = Ref::borrow(PyTuple_GET_ITEM(copies.get(), 1));
        }
    }
    tables_ = tables;
}

void AllowList::warn_unmatched(PyObject* items, bool items_are_names) const {
    if (tables_ == nullptr) return;
    Ref given;
    if (PyUnicode_Check(tables_)) {
        given = own(PyList_New(0));
        check(PyList_Append(given, tables_));
    } else if (!quietly([&] { given = own(PySequence_List(names_ ? names_.get() : tables_)); })) {
        return;
    }
    Ref keys = own(PySet_New(nullptr));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
        Ref key = key_of(PyList_GET_ITEM(items, i), items_are_names);
        quietly([&] { check(PySet_Add(keys, key)); });
    }
    Ref unmatched = own(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(given.get()); ++i) {
        PyObject* name = PyList_GET_ITEM(given.get(), i);
        bool matched = false;
        quietly([&] { matched = check(PySet_Contains(keys, name)) == 1; });  // an unhashable name matches nothing
        if (matched || check(PySequence_Contains(unmatched, name)) == 1) continue;
        check(PyList_Append(unmatched, name));
    }
    const Py_ssize_t n = PyList_GET_SIZE(unmatched.get());
    if (n == 0) return;
    Ref reprs = own(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyList_SET_ITEM(reprs.get(), i, own(PyObject_Repr(PyList_GET_ITEM(unmatched.get(), i))).release());
    }
    Ref joined = own(PyUnicode_Join(own(PyUnicode_FromString(", ")), reprs));
    check(PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "tables names %U, which match no %s: nothing was copied for %s%s",
                           joined.get(), items_are_names ? "layer of the source" : "source file's stem",
                           n == 1 ? "it" : "them",
                           PyUnicode_Check(tables_) ? " (tables is one str here, not a list of names)" : ""));
}

}  // namespace vexmora
