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

PyModuleDef module_def{
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_vexmora_faulty_bodies",
    .m_doc = nullptr,
    .m_size = -1,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

void init(ModuleFrame& m) {
    for (const FunctionSpec& spec : specs) m.add_function(spec);
}

}  // namespace
}  // namespace vexmora

PyMODINIT_FUNC PyInit__vexmora_faulty_bodies() {
    return vexmora::build_module(vexmora::module_def, vexmora::init);
}
