#include "to_geodatabase.hpp"

#include "../core/gdal/names.hpp"
#include "../core/gdal/translate_options.hpp"
#include "../core/gdal/translation.hpp"
#include "added_tables.hpp"
#include "geodatabase.hpp"
#include "landing_names.hpp"
#include "srs_lookup.hpp"
#include "table_staging.hpp"
#include "write_pipeline.hpp"

#include <cerrno>

namespace vexmora::gdb {
namespace {

const Name n_iterdir{"iterdir"};
const Name n_system_catalog{"a00000001.gdbtable"};

// The geodatabase path as a path object: the attribute may have been
// replaced by text.
Ref gdb_path_object(const Function& fn, PyObject* self) {
    return call(fn.global(names::Path), getattr(self, n_gdb_path));
}

enum class Destination { nothing, empty_directory, geodatabase, other };

// What stands at the geodatabase path. A File Geodatabase is a directory
// holding its system catalog table; GDAL would otherwise write a Shapefile
// into a plain directory or a layer into a GeoPackage at the path, and
// replacing the path would delete a folder that was never a geodatabase.
Destination destination_at(PyObject* path) {
    if (!check(PyObject_IsTrue(call_method(path, names::exists)))) return Destination::nothing;
    if (!check(PyObject_IsTrue(call_method(path, names::is_dir)))) return Destination::other;
    Ref catalog = own(PyNumber_TrueDivide(path, n_system_catalog));
    if (check(PyObject_IsTrue(call_method(catalog, names::is_file)))) return Destination::geodatabase;
    Ref entries = own(PyObject_GetIter(call_method(path, n_iterdir)));
    Ref first = Ref::steal(PyIter_Next(entries));
    if (PyErr_Occurred()) throw_python_error();
    return first ? Destination::other : Destination::empty_directory;
}

[[noreturn]] void refuse_destination(PyObject* path, PyObject* mode) {
    const char* message = mode == Py_None
                              ? "Not a File Geodatabase, so it is not replaced; nothing was removed or written"
                              : "Not a File Geodatabase, so it is not written into; nothing was written";
    Ref text = str_of(path);
    Ref error = own(PyObject_CallFunction(PyExc_FileExistsError, "isO", EEXIST, message, text.get()));
    PyErr_SetObject(PyExc_FileExistsError, error);
    throw_python_error();
}

// The access mode the tasks use: update into the fresh geodatabase when the
// caller gave none, the caller's own otherwise.
PyObject* task_mode(PyObject* mode) { return mode == Py_None ? names::update.get() : mode; }

// One translation into the geodatabase `destination` (text), with the
// call's write lock held. GDAL opens the geodatabase for it in update mode
// without looking its layers' coordinate systems up (srs_lookup.hpp): a
// write adds or replaces one layer with the source's own coordinate system
// and reprojects nothing, so the lookups, 0.1 s an open on a geodatabase
// with layers on an unknown datum, one write at a time, would change nothing
// that is written. A table that a failed write made is removed before the
// lock goes.
void write_layer(const Function& fn, PyObject* write_lock, PyObject* destination, PyObject* src, PyObject* options,
                 PyObject* layer_name) {
    const HeldLock held(write_lock_of(write_lock));
    const LookupOff off(fn);
    const AddedTables added(destination);
    try {
        vector_translate(fn, destination, src, options, layer_name);
    } catch (PythonError& error) {
        added.remove(fn, error, layer_name);
        throw;
    }
}

// The options of one write: into the layer's feature dataset when it has
// one. The dataset creation option goes only where GDAL creates the dataset,
// when nothing is at the path: into an existing geodatabase (the one the call
// created, or the caller's) GDAL ignores it and warns on every task. A write
// in place is one dataset transaction of GDAL's, for the whole layer
// ("-gt unlimited"): a failed or stopped translation leaves the layer as it
// was (an append undone, an overwritten layer back).
Ref write_options(const Function& fn, const GeodatabaseOutput::Captures& c, const OpenedLayer& layer) {
    Ref kwargs = own(PyDict_New());
    check(PyDict_SetItem(kwargs, names::format, names::OpenFileGDB));
    check(PyDict_SetItem(kwargs, names::layers, layer.selection));
    if (layer.feature_dataset) {
        Ref option = own(PyUnicode_FromFormat("FEATURE_DATASET=%U", layer.feature_dataset.get()));
        Ref target_path = call(fn.global(names::Path), c.target);
        if (!check(PyObject_IsTrue(call_method(target_path, names::exists)))) {
            check(PyDict_SetItem(kwargs, names::datasetCreationOptions, list_of(option)));
        }
        check(PyDict_SetItem(kwargs, names::layerCreationOptions, list_of(option)));
    }
    check(PyDict_SetItem(kwargs, names::accessMode, task_mode(c.mode)));
    if (c.in_place == Py_True) {
        Ref transaction = own(Py_BuildValue("[sss]", "-ds_transaction", "-gt", "unlimited"));
        check(PyDict_SetItem(kwargs, names::options, transaction));
    }
    Ref no_args = own(PyTuple_New(0));
    return own(PyObject_Call(translate_options_type(fn), no_args, kwargs));
}

}  // namespace

void GeodatabaseOutput::prepare(const Function& fn) {
    call_lock.emplace(gdb_path_object(fn, self));
    write_lock = new_write_lock();
}

Landing GeodatabaseOutput::landing(PyObject* name) const { return layer_landing(name); }

Ref GeodatabaseOutput::clash_text(const LandingClash& clash, bool) {
    return own(PyUnicode_FromFormat("%R and %R", clash.first_name, clash.name));
}

void GeodatabaseOutput::settle(const Function& fn, PyObject* items) {
    // First: a staging budget that cannot be read fails the call before
    // the geodatabase is touched.
    pipeline = new_write_pipeline(fn, items);
    Ref driver = call_method(fn.global(names::ogr), names::GetDriverByName, names::OpenFileGDB);
    Ref path = gdb_path_object(fn, self);
    const Destination found = destination_at(path);
    if (found == Destination::other) refuse_destination(path, mode);
    if (found == Destination::geodatabase && mode != Py_None) {
        call_lock->mark_write();
        target = str_of(path);
        in_place = true;
    } else {
        build.emplace(path);
        path_text = str_of(path);
        replacing = found == Destination::geodatabase;
        target = Ref::borrow(build->text());
        // GDAL creates a geodatabase only where nothing is: this call's own,
        // beside the path, until it is moved in.
        dst = call_method(driver, names::CreateDataSource, target);
    }
}

Ref GeodatabaseOutput::stop_note() const {
    if (!build) return Ref();
    if (replacing) {
        return own(PyUnicode_FromFormat(
            "The geodatabase that the call was building is removed: %U is as it was before the call", path_text.get()));
    }
    return own(PyUnicode_FromFormat("The geodatabase that the call was building is removed: nothing was made at %U",
                                    path_text.get()));
}

void GeodatabaseOutput::finish(const Function& fn, TasksEnded ended) {
    dst = Ref();
    if (!build || ended == TasksEnded::stopped) return;
    build->move_in(fn, replacing);
    call_lock->lift_mark();
}

void GeodatabaseOutput::write(const Function& fn, const TaskData&, const Captures& c, PyObject* item,
                              LayerOpener open) {
    WritePlace place(write_pipeline_of(c.pipeline), item);
    OpenedLayer layer = open();
    StagedTable staged(fn, place, layer, gdb_path_object(fn, c.self));
    place.wait_for_turn(fn, layer.dataset);
    Ref options = write_options(fn, c, layer);
    write_layer(fn, c.write_lock, c.target, staged.source(), options, layer.name);
    place.pass_turn();
    staged.free();
    place.release();
}

}  // namespace vexmora::gdb
