#include "read_back.hpp"

#include "names.hpp"

namespace vexmora {
namespace {
const Name n_GetFeatureCount{"GetFeatureCount"};
const Name n_GetFeature{"GetFeature"};
const Name n_GetLayerByName{"GetLayerByName"};
const Name n_GetNextFeature{"GetNextFeature"};
const Name n_GetGeometryRef{"GetGeometryRef"};
const Name n_IsEmpty{"IsEmpty"};
const Name n_ResetReading{"ResetReading"};

long as_long(PyObject* number) {
    const long value = PyLong_AsLong(number);
    if (value == -1 && PyErr_Occurred()) throw_python_error();
    return value;
}

// The features of `layer`, counted as a reader finds them: GDAL's forced
// count, which a driver answers from its header only where the header is
// what reads back (the MapInfo reader counts by reading: its header states
// features that do not read back).
long feature_count(PyObject* layer) { return as_long(call_method(layer, n_GetFeatureCount)); }

// The first layer of the dataset at `path` opened again, its dataset held
// in `ds` (a layer does not keep its dataset alive); RuntimeError when GDAL
// gives no dataset.
Ref reopened_layer(const Function& fn, PyObject* path, Ref& ds) {
    ds = call_method(fn.global(names::ogr), names::Open, str_of(path));
    if (ds.get() == Py_None) {
        PyErr_SetString(PyExc_RuntimeError, "GDAL cannot open it again");
        throw_python_error();
    }
    Ref first = own(PyLong_FromLong(0));
    return call_method(ds, names::GetLayerByIndex, first);
}

// The last of `count` features of `layer` read (a write lost past some point
// takes the last one with it); nothing to read in an empty layer.
void read_last_feature(PyObject* layer, long count, const ReadBackRule& rule) {
    if (count <= 0) return;
    Ref fid = own(PyLong_FromLong(rule.first_feature_id + count - 1));
    Ref feature = call_method(layer, n_GetFeature, fid);
    if (feature.get() == Py_None) {
        PyErr_Format(PyExc_RuntimeError, "its last feature (%S) does not read back", fid.get());
        throw_python_error();
    }
}

// The features of `layer` whose geometry is EMPTY (not missing), read from
// the start; the layer is left for a new read.
long empty_geometries(PyObject* layer) {
    long n = 0;
    call_method(layer, n_ResetReading);
    while (true) {
        Ref feature = call_method(layer, n_GetNextFeature);
        if (feature.get() == Py_None) break;
        Ref geometry = call_method(feature, n_GetGeometryRef);
        if (geometry.get() != Py_None && check(PyObject_IsTrue(call_method(geometry, n_IsEmpty)))) ++n;
    }
    call_method(layer, n_ResetReading);
    return n;
}

[[noreturn]] void raise_incomplete(PyObject* text, const PythonError& cause) {
    PyErr_Format(PyExc_RuntimeError, "Output %U was not written completely", text);
    PythonError error;
    PyException_SetCause(error.value(), Py_NewRef(cause.value()));
    PyException_SetContext(error.value(), Py_NewRef(cause.value()));
    throw error;
}

}  // namespace

void confirm_complete(const Function& fn, PyObject* path, PyObject* shown, PyObject* source, PyObject* layer_name,
                      const ReadBackRule& rule, const char* writer) {
    // Counted after the translation: a source that names its layer in a way
    // that needs a listing first (translation.cpp) has listed it by now.
    Ref source_layer = call_method(source, n_GetLayerByName, layer_name);
    if (source_layer.get() == Py_None) {
        PyErr_Format(PyExc_RuntimeError, "Layer %R of the source cannot be found again to count its features",
                     layer_name);
        throw_python_error();
    }
    const long expected = feature_count(source_layer);
    Ref text = str_of(shown);
    long written = 0;
    try {
        Ref ds;
        Ref layer = reopened_layer(fn, path, ds);
        written = feature_count(layer);
        read_last_feature(layer, written, rule);
    } catch (const PythonError& cause) {
        raise_incomplete(text, cause);
    }
    if (expected < 0 || written == expected) return;
    Ref message = own(PyUnicode_FromFormat("Output %U was not written completely: %ld of %ld features read back",
                                           text.get(), written, expected));
    if (rule.drops_empty_geometries) {
        if (const long empty = empty_geometries(source_layer); empty > 0) {
            message = own(PyUnicode_FromFormat(
                "%U; GDAL's %s writer leaves out empty geometries without a word, and %ld of the source's "
                "features have one",
                message.get(), writer, empty));
        }
    }
    PyErr_SetObject(PyExc_RuntimeError, message);
    throw_python_error();
}

}  // namespace vexmora
