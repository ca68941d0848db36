#include "read_back.hpp"

#include "names.hpp"

namespace vexmora {
namespace {
const Name n_GetFeatureCount{"GetFeatureCount"};
const Name n_GetFeature{"GetFeature"};

// The last feature of the first layer of `ds`, read (the MapInfo writer
// numbers features from 1, and writes them in order, so a write lost past
// some point takes the last one with it); nothing to read in an empty layer.
// The count is the one the file's header states (force=0): a forced count
// reads every object of the file, as long again as writing it took.
void read_last_feature(PyObject* ds) {
    Ref first = own(PyLong_FromLong(0));
    Ref layer = call_method(ds, names::GetLayerByIndex, first);
    Ref count = call_method(layer, n_GetFeatureCount, first);
    const long stated = PyLong_AsLong(count);
    if (stated == -1 && PyErr_Occurred()) throw_python_error();
    if (stated < 0) count = call_method(layer, n_GetFeatureCount);  // the header does not tell
    if (!check(PyObject_IsTrue(count))) return;
    Ref feature = call_method(layer, n_GetFeature, count);
    if (feature.get() == Py_None) {
        PyErr_Format(PyExc_RuntimeError, "its last feature (%S) does not read back", count.get());
        throw_python_error();
    }
}
}  // namespace

void confirm_readable(const Function& fn, PyObject* path) {
    Ref text = str_of(path);
    try {
        Ref ogr = fn.global(names::ogr);
        Ref ds = call_method(ogr, names::Open, text);
        if (ds.get() == Py_None) {
            PyErr_SetString(PyExc_RuntimeError, "GDAL cannot open it again");
            throw_python_error();
        }
        read_last_feature(ds);
    } catch (const PythonError& cause) {
        PyErr_Format(PyExc_RuntimeError, "Output %U was not written completely", text.get());
        PythonError error;
        PyException_SetCause(error.value(), Py_NewRef(cause.value()));
        PyException_SetContext(error.value(), Py_NewRef(cause.value()));
        throw error;
    }
}

}  // namespace vexmora
