// _vexmora_faulty_bodies: function objects of the core whose bodies break
// its error convention, which no body of the three modules does on purpose.
// They let the tests see what the function boundary makes of such a body.
// Built into the development tree only, never installed.
#include "core/binding/module_frame.hpp"

namespace vexmora {
namespace {

// An empty result without an exception set.
Ref null_without_error(Function&, PyObject* const*) { return {}; }

// The C++ error path taken with no exception set.
Ref raises_without_error(Function&, PyObject* const*) { throw_python_error(); }

// A result, with an exception left set.
Ref result_with_error(Function&, PyObject* const*) {
    PyErr_SetString(PyExc_ValueError, "left pending by the body");
    return Ref::borrow(Py_None);
}

const FunctionSpec specs[] = {
    {.name = "null_without_error", .params = {}, .return_annotation = nullptr, .doc = nullptr,
     .body = null_without_error},
    {.name = "raises_without_error", .params = {}, .return_annotation = nullptr, .doc = nullptr,
     .body = raises_without_error},
    {.name = "result_with_error", .params = {}, .return_annotation = nullptr, .doc = nullptr,
     .body = result_with_error},
};

void init(ModuleFrame& m) {
    for (const FunctionSpec& spec : specs) m.add_function(spec);
}

PyModuleDef module_def = module_definition<init>("_vexmora_faulty_bodies", nullptr);

}  // namespace
}  // namespace vexmora

PyMODINIT_FUNC PyInit__vexmora_faulty_bodies() { return PyModuleDef_Init(&vexmora::module_def); }
