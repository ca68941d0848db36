#include "srs_registry.hpp"

#include "../binding/call.hpp"
#include "../binding/capsule.hpp"
#include "../binding/signal_waits.hpp"
#include "advisory_locks.hpp"
#include "error_handlers.hpp"
#include "names.hpp"
#include "opens.hpp"
#include "sql_result.hpp"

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
const Name n_GetMetadataDomainList{"GetMetadataDomainList"};
const Name n_GetConfigOption{"GetConfigOption"};
const Name n_OGR_PG_ENABLE_METADATA{"OGR_PG_ENABLE_METADATA"};
const Name n_YES{"YES"};
const Name n_upper{"upper"};
const Name n_GetField{"GetField"};
const Name n_metadata_table_present{
    "SELECT pg_catalog.to_regclass('ogr_system_tables.metadata') IS NOT NULL AS present"};
// GDAL's PostgreSQL driver's own statements (OGRPGDataSource), as its closes
// run them.
const Name n_create_metadata_schema{"CREATE SCHEMA IF NOT EXISTS ogr_system_tables"};
const Name n_create_metadata_table{
    "CREATE TABLE IF NOT EXISTS ogr_system_tables.metadata(id SERIAL, schema_name TEXT NOT NULL, "
    "table_name TEXT NOT NULL, metadata TEXT,UNIQUE(schema_name, table_name))"};

constexpr const char* capsule_name = "quillor.vexmora.srs_registry";
constexpr AdvisoryLock registration_turn{advisory_lock_spaces::srs_registration, 0};
constexpr long wkb_unknown = 0;  // ogr.wkbUnknown: a generic geometry column

struct Registry {
    Registry(PyObject* conn, PyObject* ds) : pg_conn(Ref::borrow(conn)), dataset(Ref::borrow(ds)) {}

    std::timed_mutex turn;         // registrations take turns
    std::set<std::string> known;   // the WKT (UTF-8) of every system registered
    bool metadata_table = false;   // GDAL's metadata table is known to exist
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

// Whether the translation of `layer_name` from `src` gives GDAL's driver
// metadata to write: the layer has some, and GDAL's OGR_PG_ENABLE_METADATA
// does not turn that off.
bool writes_layer_metadata(const Function& fn, PyObject* src, PyObject* layer_name) {
    Ref layer = call_method(src, n_GetLayerByName, layer_name);
    if (layer.get() == Py_None) return false;
    Ref domains = call_method(layer, n_GetMetadataDomainList);
    if (domains.get() == Py_None || !check(PyObject_IsTrue(domains))) return false;
    Ref enabled = call_method(fn.global(names::gdal), n_GetConfigOption, n_OGR_PG_ENABLE_METADATA, n_YES);
    if (!PyUnicode_Check(enabled.get())) return true;
    // GDAL's reading of a boolean option: these four, in any case, are false.
    Ref upper = call_method(enabled, n_upper);
    for (const char* no : {"NO", "OFF", "FALSE", "0"}) {
        if (PyUnicode_CompareWithASCIIString(upper, no) == 0) return false;
    }
    return true;
}

bool metadata_table_present(PyObject* ds) {
    SqlResult result(ds, n_metadata_table_present);
    bool present = false;
    if (result) {
        Ref row = result.next_row();
        if (row.get() != Py_None) present = check(PyObject_IsTrue(call_method(row, n_GetField, own(PyLong_FromLong(0)))));
    }
    result.release();
    return present;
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

void prepare_metadata_table(const Function& fn, PyObject* registry_capsule, PyObject* src, PyObject* layer_name) {
    Registry& registry = capsule_object<Registry>(registry_capsule, capsule_name);
    {
        const HeldLock turn(registry.turn);
        if (registry.metadata_table) return;
    }
    if (!writes_layer_metadata(fn, src, layer_name)) return;
    const HeldLock turn(registry.turn);
    if (registry.metadata_table) return;
    const PushedErrorHandler silenced(fn, n_CPLQuietErrorHandler, PushedErrorHandler::Debug::caught);
    try {
        Ref ds = connection(fn, registry);
        if (!ds) return;
        const HeldAdvisoryLock closes(ds, AdvisoryLock{advisory_lock_spaces::metadata_schema, 0});
        if (!metadata_table_present(ds)) {
            execute_sql(ds, n_create_metadata_schema);
            execute_sql(ds, n_create_metadata_table);
        }
        registry.metadata_table = true;
    } catch (const PythonError& error) {
        if (!gdal_error(error)) throw;
    }
}

}  // namespace vexmora
