// The names of an allow-list (`tables`) that selected nothing, named in one
// RuntimeWarning per call: a mistyped name is otherwise skipped without a
// word.
#pragma once

#include "../binding/function.hpp"

namespace vexmora {

class AllowList {
public:
    // `tables` as the call got it; null or false: no allow-list.
    explicit AllowList(PyObject* tables);

    // What the listing is given in place of `tables`: `tables` itself, or,
    // for a one-shot iterator, one of two copies of it (itertools.tee), so
    // that the names can be read after the listing has consumed its copy as
    // it would have consumed the iterator.
    PyObject* for_listing() const { return listing_ ? listing_.get() : given_; }

    // After the listing: the names given that equal no selected item's key,
    // each named once, in the order given, in one RuntimeWarning. A key is
    // the item itself when `items_are_names`, else the item's `stem` (a file
    // of a file store). A str allow-list is one name.
    void warn_unmatched(PyObject* items, bool items_are_names) const;

private:
    PyObject* given_;             // `tables` as the call got it
    PyObject* tables_ = nullptr;  // the same when it is an allow-list
    Ref listing_{};
    Ref names_{};  // the other copy of a one-shot iterator
};

}  // namespace vexmora
