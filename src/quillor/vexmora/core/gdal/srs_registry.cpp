#include "srs_registry.hpp"

#include "../binding/call.hpp"
#include "../binding/capsule.hpp"
#include "../binding/signal_waits.hpp"
#include "advisory_locks.hpp"
#include "error_handlers.hpp"
#include "names.hpp"
#include "opens.hpp"

#include <mutex>
#include <set>
#include <string>

namespace vexmora {
namespace {

const Name n_GetLayerByName{"GetLayerByName"};
const Name n_GetSpatialRef{"GetSpatialRef"};
const Name n_ExportToWkt{"ExportToWkt"};
const Name n_CreateLayer{"CreateLayer"};
const Name n_CPLQuietErrorHandler{"CPLQuietErrorHandler"};
const Name n_TEMPORARY_ON{"TEMPORARY=ON"};

constexpr const char* capsule_name = "quillor.vexmora.srs_registry";
constexpr AdvisoryLock registration_turn{advisory_lock_spaces::srs_registration, 0};
constexpr long wkb_unknown = 0;  // ogr.wkbUnknown: a generic geometry column

struct Registry {
    Registry(PyObject* conn, PyObject* ds) : pg_conn(Ref::borrow(conn)), dataset(Ref::borrow(ds)) {}

    std::timed_mutex turn;         // registrations take turns
    std::set<std::string> known;   // the WKT (UTF-8) of every system registered
    Ref pg_conn;                   // the tasks' connection string
    Ref dataset;                   // its connection: None until opened, False when it did not open
};

// Whether a failed registration step is GDAL's (a RuntimeError in exception
// mode) rather than anything else.
bool gdal_error(const PythonError& error) { return error.matches(PyExc_RuntimeError); }

// The registry's connection, opened on first use; null when it does not open.
Ref connection(const Function& fn, Registry& registry) {
    if (registry.dataset.get() == Py_False) return {};
    if (registry.dataset.get() != Py_None) return Ref::borrow(registry.dataset);
    Ref ds;
    try {
        Ref driver = call_method(fn.global(names::ogr), names::GetDriverByName, names::PostgreSQL);
        if (driver.get() != Py_None) ds = open_postgres_for_update(fn, registry.pg_conn);
    } catch (const PythonError& error) {
        if (!gdal_error(error)) throw;
    }
    // Not tried again by later tasks: each would wait its turn for the same
    // failure, which their translations report anyway.
    registry.dataset = Ref::borrow(ds && ds.get() != Py_None ? ds.get() : Py_False);
    return registry.dataset.get() == Py_False ? Ref{} : Ref::borrow(registry.dataset);
}

// GDAL's own lookup of `srs`, inserting it when spatial_ref_sys lacks it, as
// the creation of a temporary table (gone when the connection closes) runs it,
// in the turn of every registration into the database.
void register_through(PyObject* ds, PyObject* srs, std::size_t serial) {
    Ref name = own(PyUnicode_FromFormat("vexmora_srs_%zu", serial));
    Ref type = own(PyLong_FromLong(wkb_unknown));
    Ref options = list_of(n_TEMPORARY_ON);
    const HeldAdvisoryLock turn(ds, registration_turn);
    call_method(ds, n_CreateLayer, name, srs, type, options);
}

}  // namespace

Ref make_srs_registry(PyObject* pg_conn, PyObject* dataset) {
    return make_capsule<Registry>(capsule_name, pg_conn, dataset);
}

void register_srs(const Function& fn, PyObject* registry_capsule, PyObject* src, PyObject* layer_name) {
    Registry& registry = capsule_object<Registry>(registry_capsule, capsule_name);
    Ref layer = call_method(src, n_GetLayerByName, layer_name);
    if (layer.get() == Py_None) return;
    Ref srs = call_method(layer, n_GetSpatialRef);
    if (srs.get() == Py_None) return;
    Ref wkt = call_method(srs, n_ExportToWkt);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(wkt, &size);
    if (utf8 == nullptr) throw_python_error();
    const HeldLock turn(registry.turn);
    if (!registry.known.emplace(utf8, static_cast<std::size_t>(size)).second) return;
    // GDAL's messages discarded meanwhile; failures still raise in
    // exception mode.
    const PushedErrorHandler silenced(fn, n_CPLQuietErrorHandler, PushedErrorHandler::Debug::caught);
    try {
        if (Ref ds = connection(fn, registry)) register_through(ds, srs, registry.known.size());
    } catch (const PythonError& error) {
        if (!gdal_error(error)) throw;
    }
}

}  // namespace vexmora
