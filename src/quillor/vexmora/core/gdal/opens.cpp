#include "opens.hpp"

#include "names.hpp"

#include <array>

namespace vexmora {

Ref ogr_open(const Function& fn, PyObject* target, const char* failure) {
    Ref ds = call_method(fn.global(names::ogr), names::Open, target);
    if (ds.get() == Py_None) {
        PyErr_Format(PyExc_RuntimeError, failure, target);
        throw_python_error();
    }
    return ds;
}

Ref open_for_update(PyObject* driver, PyObject* connection) {
    static const KeywordNames kw_update{names::update};
    Ref one = own(PyLong_FromLong(1));
    return call_kw(getattr(driver, names::Open), 1, std::array<PyObject*, 2>{connection, one}, kw_update);
}

}  // namespace vexmora
