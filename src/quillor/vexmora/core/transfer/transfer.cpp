/*
 * Gathers the clashes between the layers of one work list, looking each layer's keys up among
 * those of the layers added before it, and raises them together as one error, so refuse() has to
 * come after the last add().
 */
#include "transfer.hpp"

namespace vexmora {

LandingCheck::LandingCheck(ClashText text, bool items_are_names)
    : text_(text),
      items_are_names_(items_are_names),
      found_(own(PyDict_New())),
      created_(own(PyDict_New())),
      clashes_(own(PyList_New(0))) {}

void LandingCheck::add(PyObject* item, PyObject* name, const Landing& keys) {
    PyObject* earlier = nullptr;
    PyObject* key = keys.found_as;
    // This layer finds the output that an earlier one creates, or the earlier
    // one finds this one's.
    if (check(PyDict_GetItemRef(created_, keys.found_as, &earlier)) == 0) {
        // A layer found as "a" and created as "b" clashes here with an earlier one found as "b",
        // and "b" is the key reported.
        key = keys.created_as;
        check(PyDict_GetItemRef(found_, keys.created_as, &earlier));
    }
    if (earlier != nullptr) {
        Ref earlier_ref = Ref::steal(earlier);
        const LandingClash clash{.first_item = PyTuple_GET_ITEM(earlier, 0),
                                 .first_name = PyTuple_GET_ITEM(earlier, 1),
                                 .item = item,
                                 .name = name,
                                 .key = key};
        check(PyList_Append(clashes_, text_(clash, items_are_names_)));
    }
    Ref entry = own(PyTuple_Pack(2, item, name));
    // The first layer under a key keeps its entry, so of three layers with equal keys the second
    // and third are each reported against the first.
    check(PyDict_SetDefaultRef(found_, keys.found_as, entry, nullptr));
    check(PyDict_SetDefaultRef(created_, keys.created_as, entry, nullptr));
}

void LandingCheck::refuse(const char* refusal) const {
    if (PyList_GET_SIZE(clashes_.get()) == 0) return;
    Ref separator = new_str("; ");
    Ref joined = own(PyUnicode_Join(separator, clashes_));
    PyErr_Format(PyExc_ValueError, refusal, joined.get());
    throw_python_error();
}

}  // namespace vexmora
