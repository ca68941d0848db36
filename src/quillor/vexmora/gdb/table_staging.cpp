#include "table_staging.hpp"

#include "../core/binding/call.hpp"
#include "../core/gdal/names.hpp"
#include "../core/gdal/opens.hpp"
#include "../core/gdal/translate_options.hpp"
#include "../core/gdal/translation.hpp"
#include "chunked_reads.hpp"
#include "staging.hpp"

#include <array>
#include <memory>
#include <optional>

namespace vexmora::gdb {
namespace {

const Name n_mkdtemp{"mkdtemp"};
const Name n_parent{"parent"};
const Name n_GetSpatialRef{"GetSpatialRef"};
const Name n_ignore_errors{"ignore_errors"};
const Name n_prefix{"prefix"};
const Name n_suffix{"suffix"};
const Name n_dir{"dir"};
const KeywordNames kw_mkdtemp{n_prefix, n_suffix, n_dir};
const KeywordNames kw_scratch_options{names::format, names::layers, names::layerCreationOptions};
const KeywordNames kw_ignore_errors{n_ignore_errors};

// The scratch layer keeps every field type of the source as it is (without
// it, 64-bit integers, dates and times are converted on the way in, and
// each conversion warns a second time).
constexpr const char* native_types = "TARGET_ARCGIS_VERSION=ARCGIS_PRO_3_2_OR_LATER";

// A new directory beside the geodatabase: on the same file system (not a
// temporary directory, which may be memory), where the caller can write,
// and found there if a killed process leaves it behind. Not named after the
// geodatabase: a name near the file system's limit would not fit.
Ref make_scratch_dir(PyObject* destination) {
    Ref tempfile = own(PyImport_ImportModule("tempfile"));
    Ref prefix = new_str(".vexmora-staging-");
    Ref parent = str_of(getattr(destination, n_parent));
    return call_kw(getattr(tempfile, n_mkdtemp), 0,
                   std::array<PyObject*, 3>{prefix.get(), new_str("").get(), parent.get()}, kw_mkdtemp);
}

void remove_tree(const Function& fn, PyObject* dir) {
    call_kw(getattr(fn.global(names::shutil), names::rmtree), 1, std::array<PyObject*, 2>{dir, Py_True},
            kw_ignore_errors);
}

}  // namespace

StagedTable::StagedTable(const Function& fn, WritePlace& place, const OpenedLayer& layer, PyObject* destination)
    : fn_(fn) {
    if (!place.stages()) {
        source_ = Ref::borrow(layer.dataset.get());
        return;
    }
    const std::optional<StagedSize> size = staged_size(layer.dataset, layer.name);
    if (!size) {
        // No estimate (not a table, or the source cannot say): written
        // directly, and that translation reports what is wrong.
        source_ = Ref::borrow(layer.dataset.get());
        return;
    }
    if (place.reserve(fn, layer.dataset, size->bytes)) {
        source_ = read_into_memory(place, layer, *size);
        in_memory_ = true;
        return;
    }
    // The read into the scratch copy holds its cursor's rows, while other
    // tables are read and written: that is held against the budget too. A
    // table of a few long rows (the window is the whole table) that finds
    // no room is translated directly, one at a time under the write lock,
    // as without staging.
    if (!place.reserve_if_room(read_window(*size, cursor_rows(fn)))) {
        source_ = Ref::borrow(layer.dataset.get());
        return;
    }
    // The tables before it are written first: their parts are read first.
    place.read_earlier_parts(fn, layer.dataset);
    try {
        scratch_dir_ = make_scratch_dir(destination);
        stage_on_disk(layer);
        place.release();
    } catch (const PythonError& error) {
        place.release();
        free_quietly();
        // The scratch copy needs room of its own beside the geodatabase,
        // which a direct translation does not: a copy that cannot be made
        // (a full disk, a directory that takes no new entry) leaves the
        // table to be translated directly, which reports what is wrong with
        // the source, if anything is. An interruption stops the task.
        if (!error.matches(PyExc_Exception)) throw;
        source_ = Ref::borrow(layer.dataset.get());
    }
}

Ref StagedTable::read_into_memory(WritePlace& place, const OpenedLayer& layer, const StagedSize& size) {
    if (std::shared_ptr<ChunkedRead> read = place.reads_in_parts() ? plan_chunked_read(fn_, layer, size) : nullptr) {
        Ref merged = place.read_in_parts(fn_, layer.dataset, std::move(read));
        if (merged) return merged;
        // A part that failed or made GDAL report something: the table is
        // read whole, which reports it. What the parts held is freed first.
        free_staged(Ref());
    }
    return stage_table(fn_, layer.dataset, layer.selection, layer.name);
}

void StagedTable::stage_on_disk(const OpenedLayer& layer) {
    Ref path = own(PyUnicode_FromFormat("%U/table.gdb", scratch_dir_.get()));
    Ref creation = list_of(new_str(native_types));
    Ref options = translate_options(
        fn_, std::array<PyObject*, 3>{names::OpenFileGDB.get(), layer.selection.get(), creation.get()},
        kw_scratch_options);
    vector_translate(fn_, path, layer.dataset, options, layer.name);
    source_ = ogr_open(fn_, path, "Failed to open the staged copy of a table at %U");
    // The layer's coordinate system is read now, with GDAL's lookups, as a
    // read from PostgreSQL has it; the write itself runs without them.
    Ref staged_layer = call_method(source_, names::GetLayerByIndex, own(PyLong_FromLong(0)));
    call_method(staged_layer, n_GetSpatialRef);
}

void StagedTable::free_quietly() noexcept {
    PyObject* pending = PyErr_GetRaisedException();
    try {
        free();
    } catch (const PythonError&) {
        // The scratch copy is left behind; the task's own outcome is what
        // its caller is told.
    }
    PyErr_SetRaisedException(pending);
}

StagedTable::~StagedTable() { free_quietly(); }

void StagedTable::free() {
    if (in_memory_) {
        in_memory_ = false;
        free_staged(std::move(source_));
        return;
    }
    source_ = Ref();
    if (scratch_dir_) {
        Ref dir = std::move(scratch_dir_);
        remove_tree(fn_, dir);
    }
}

}  // namespace vexmora::gdb
