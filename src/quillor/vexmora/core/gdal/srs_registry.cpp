#include "srs_registry.hpp"

#include "../binding/call.hpp"
#include "names.hpp"
#include "opens.hpp"
#include "sql_result.hpp"

#include <utility>

namespace vexmora {
namespace {

const Name n_Lock{"Lock"};
const Name n_acquire{"acquire"};
const Name n_release{"release"};
const Name n_GetLayerByName{"GetLayerByName"};
const Name n_GetSpatialRef{"GetSpatialRef"};
const Name n_ExportToWkt{"ExportToWkt"};
const Name n_CreateLayer{"CreateLayer"};
const Name n_CPLQuietErrorHandler{"CPLQuietErrorHandler"};
const Name n_TEMPORARY_ON{"TEMPORARY=ON"};

constexpr const char* lock_sql = "SELECT pg_advisory_lock(hashtext('quillor.vexmora spatial_ref_sys'))";
constexpr const char* unlock_sql = "SELECT pg_advisory_unlock(hashtext('quillor.vexmora spatial_ref_sys'))";
constexpr long wkb_unknown = 0;  // ogr.wkbUnknown: a generic geometry column

// The registry is a list: the lock that its registrations take turns with,
// the set of the WKT texts registered, and its connection (None until the
// first registration opens it, False when it did not open), after which
// comes the connection string.
enum : Py_ssize_t { lock_slot, known_slot, dataset_slot, conn_slot, slot_count };

// obj.<start>(args...) when made, obj.<end>() when it goes; the end runs with
// any error being raised put aside, and its own failure is reported as
// unraisable.
class Scoped {
public:
    template <class... Args>
    Scoped(Ref obj, PyObject* start, PyObject* end, const Args&... args) : obj_(std::move(obj)), end_(end) {
        call_method(obj_, start, args...);
    }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;
    ~Scoped() {
        PyObject* pending = PyErr_GetRaisedException();
        PyObject* result = PyObject_CallMethodNoArgs(obj_, end_);
        if (result == nullptr) PyErr_WriteUnraisable(obj_);
        Py_XDECREF(result);
        PyErr_SetRaisedException(pending);
    }

private:
    Ref obj_;
    PyObject* end_;
};

// Holds a threading.Lock for as long as it lives.
Scoped held(PyObject* lock) { return Scoped(Ref::borrow(lock), n_acquire, n_release); }

// GDAL's messages discarded on this thread for as long as it lives; failures
// still raise in exception mode.
Scoped quiet() {
    return Scoped(own(PyImport_ImportModule("osgeo.gdal")), names::PushErrorHandler, names::PopErrorHandler,
                  n_CPLQuietErrorHandler);
}

// Runs a statement on the registry's connection, its result set released.
void execute(PyObject* ds, const char* sql) { execute_sql(ds, new_str(sql)); }

// Whether a failed registration step is GDAL's (a RuntimeError in exception
// mode, cleared) rather than anything else (left raised).
bool clear_gdal_error() {
    if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) return false;
    PyErr_Clear();
    return true;
}

// The registry's connection, opened on first use; null when it does not open.
Ref connection(const Function& fn, PyObject* registry) {
    PyObject* held = PyList_GET_ITEM(registry, dataset_slot);
    if (held == Py_False) return {};
    if (held != Py_None) return Ref::borrow(held);
    Ref ds;
    try {
        Ref driver = call_method(fn.global(names::ogr), names::GetDriverByName, names::PostgreSQL);
        if (driver.get() != Py_None) ds = open_for_update(driver, PyList_GET_ITEM(registry, conn_slot));
    } catch (const PythonError&) {
        if (!clear_gdal_error()) throw;
    }
    // Not tried again by later tasks: each would wait its turn for the same
    // failure, which their translations report anyway.
    PyObject* kept = ds && ds.get() != Py_None ? ds.get() : Py_False;
    check(PyList_SetItem(registry, dataset_slot, Py_NewRef(kept)));
    return kept == Py_False ? Ref{} : Ref::borrow(kept);
}

// GDAL's own lookup of `srs`, inserting it when spatial_ref_sys lacks it, as
// the creation of a temporary table (gone when the connection closes) runs it.
void register_through(PyObject* ds, PyObject* srs, Py_ssize_t serial) {
    Ref name = own(PyUnicode_FromFormat("vexmora_srs_%zd", serial));
    Ref type = own(PyLong_FromLong(wkb_unknown));
    Ref options = own(PyList_New(1));
    PyList_SET_ITEM(options.get(), 0, Py_NewRef(n_TEMPORARY_ON.get()));
    execute(ds, lock_sql);
    try {
        call_method(ds, n_CreateLayer, name, srs, type, options);
    } catch (const PythonError&) {
        PyObject* pending = PyErr_GetRaisedException();
        try {
            execute(ds, unlock_sql);
        } catch (const PythonError&) {
            PyErr_Clear();  // the lock goes with the session
        }
        PyErr_SetRaisedException(pending);
        throw;
    }
    execute(ds, unlock_sql);
}

}  // namespace

Ref make_srs_registry(PyObject* pg_conn, PyObject* dataset) {
    Ref threading = own(PyImport_ImportModule("threading"));
    Ref lock = call_method(threading, n_Lock);
    Ref known = own(PySet_New(nullptr));
    Ref registry = own(PyList_New(slot_count));
    PyList_SET_ITEM(registry.get(), lock_slot, lock.release());
    PyList_SET_ITEM(registry.get(), known_slot, known.release());
    PyList_SET_ITEM(registry.get(), dataset_slot, Py_NewRef(dataset));
    PyList_SET_ITEM(registry.get(), conn_slot, Py_NewRef(pg_conn));
    return registry;
}

void register_srs(const Function& fn, PyObject* registry, PyObject* src, PyObject* layer_name) {
    Ref layer = call_method(src, n_GetLayerByName, layer_name);
    if (layer.get() == Py_None) return;
    Ref srs = call_method(layer, n_GetSpatialRef);
    if (srs.get() == Py_None) return;
    Ref wkt = call_method(srs, n_ExportToWkt);
    const Scoped turn = held(PyList_GET_ITEM(registry, lock_slot));
    PyObject* known = PyList_GET_ITEM(registry, known_slot);
    if (check(PySet_Contains(known, wkt))) return;
    check(PySet_Add(known, wkt));
    const Scoped silenced = quiet();
    try {
        if (Ref ds = connection(fn, registry)) register_through(ds, srs, PySet_GET_SIZE(known));
    } catch (const PythonError&) {
        if (!clear_gdal_error()) throw;
    }
}

}  // namespace vexmora
