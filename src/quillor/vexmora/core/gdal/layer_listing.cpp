// Layer names of an open GDAL dataset, narrowed by an optional allow-list.
#include "../binding/bodies.hpp"
#include "../binding/call.hpp"
#include "method_params.hpp"
#include "names.hpp"
#include "shared_methods.hpp"

namespace vexmora {
namespace {

const Name n_GetLayerCount{"GetLayerCount"};

// The geodatabase class tests membership in the allow-list object itself,
// once per name; the file stores build a set from it once.
Ref narrow(Ref names, PyObject* tables, Flavour flavour) {
    // Truth value, not a None test: None and an empty list both return the names unfiltered.
    if (!check(PyObject_IsTrue(tables))) return names;
    // Building the set reads the iterable once and needs hashable entries; the borrowed object
    // instead answers through its own containment test.
    Ref allowed = flavour == Flavour::file_store ? own(PySet_New(tables)) : Ref::borrow(tables);
    Ref selected = own(PyList_New(0));
    const Py_ssize_t n = PyList_GET_SIZE(names.get());
    // Walks the dataset's names rather than the allow-list, which keeps dataset order: roads,
    // rivers, lakes narrowed by lakes, parks, roads gives roads, lakes. An allowed name that the
    // dataset lacks, such as parks, is dropped without an error.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PyList_GET_ITEM(names.get(), i);
        if (check(PySequence_Contains(allowed, name))) check(PyList_Append(selected, name));
    }
    return selected;
}

// cls is accepted because the method is called on the class, but the listing does not use it. The
// argument tags follow the order of class_method_params.
Ref body_class_method(Function&, Arg<"cls">, Arg<"ds"> ds, Arg<"tables"> tables) {
    return narrow(dataset_layer_names(ds), tables, Flavour::geodatabase);
}
Ref body_static(Function&, Arg<"ds"> ds, Arg<"tables"> tables) {
    return narrow(dataset_layer_names(ds), tables, Flavour::file_store);
}

constexpr Param class_method_params[] = {
    {.name = "cls"},
    {.name = "ds"},
    {.name = "tables", .default_value = Default::none_value()},
};
// Kept apart from the table above: there is no cls here, and tables carries an annotation that the
// class method's signature leaves out.
constexpr Param static_params[] = {
    {.name = "ds"},
    {.name = "tables", .annotation = tables_annotation, .default_value = Default::none_value()},
};

// One literal for both specs, so the two variants show the same docstring.
#define VEXMORA_LIST_LAYERS_DOC                                                             \
    "Description : List layer names in a GDAL dataset.\n"                                 \
    "\n"                                                                                    \
    "Names come in dataset order; an allow-list narrows them but never\n"                  \
    "reorders them.\n"                                                                      \
    "\n"                                                                                    \
    "Args:\n"                                                                               \
    "    ds: An open GDAL vector dataset.\n"                                                \
    "    tables (Optional[Iterable[str]]): Layer names to keep. None or an empty\n"        \
    "        collection keeps every layer.\n"                                               \
    "\n"                                                                                    \
    "Returns:\n"                                                                            \
    "    List[str]: The selected layer names, in dataset order.\n"

const FunctionSpec class_method_spec{
    .name = "_list_layers",
    .params = class_method_params,
    .return_annotation = "List[str]",
    .doc = VEXMORA_LIST_LAYERS_DOC,
    .body = body<body_class_method>(class_method_params),
};
const FunctionSpec static_spec{
    .name = "_list_layers",
    .params = static_params,
    .return_annotation = "List[str]",
    .doc = VEXMORA_LIST_LAYERS_DOC,
    .body = body<body_static>(static_params),
};

}  // namespace

// Asks the dataset for its layer count, then fetches each layer by index and collects its name.
// The result is a new list in which position i holds the name of layer i, so narrow can filter it
// without touching the dataset again.
Ref dataset_layer_names(PyObject* ds) {
    Ref count_obj = call_method(ds, n_GetLayerCount);
    const Py_ssize_t count = PyLong_AsSsize_t(count_obj);
    // -1 is also what a failed conversion returns, so only a pending Python error tells a failure
    // from a real count of -1.
    if (count == -1 && PyErr_Occurred()) throw_python_error();
    Ref names = own(PyList_New(0));
    // A zero or negative count gives an empty list before GetLayerByIndex is looked up.
    if (count <= 0) return names;
    // Looked up once: the same method of the same dataset for every index.
    Ref layer_by_index = getattr(ds, names::GetLayerByIndex);
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref index = own(PyLong_FromSsize_t(i));
        Ref layer = call(layer_by_index, index);
        Ref name = foreign_text(call_method(layer, names::GetName), "GetName() of layer %zd", i);
        check(PyList_Append(names, name));
    }
    return names;
}

// Both specs have static storage, so the returned reference stays valid after the call. Every
// flavour other than geodatabase gets the static form.
const FunctionSpec& list_layers_spec(Flavour flavour) {
    return flavour == Flavour::geodatabase ? class_method_spec : static_spec;
}

}  // namespace vexmora
