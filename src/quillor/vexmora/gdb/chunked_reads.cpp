#include "chunked_reads.hpp"

#include "../core/binding/call.hpp"
#include "../core/gdal/names.hpp"
#include "../core/gdal/sql_result.hpp"
#include "../core/gdal/translate_options.hpp"
#include "../core/gdal/translation.hpp"

#include <array>
#include <optional>

namespace vexmora::gdb {
namespace {

const Name n_GetLayerByName{"GetLayerByName"};
const Name n_GetFIDColumn{"GetFIDColumn"};
const Name n_GetField{"GetField"};
const Name n_SetAttributeFilter{"SetAttributeFilter"};
const Name n_ResetReading{"ResetReading"};
const Name n_Memory{"Memory"};
const Name n_append{"append"};
const Name n_where{"where"};
const Name n_preserveFID{"preserveFID"};
const KeywordNames kw_part{names::format, names::layers, n_where};
const KeywordNames kw_append{names::accessMode, n_preserveFID, names::layers};

// A part holds at least this many of GDAL's cursor fetches: fewer, and a
// part's fixed costs (its translation, its Memory dataset, its append) would
// weigh on its rows.
constexpr std::uint64_t fetches_per_part = 40;
// More parts than tasks to read them keep the tasks busy to the end; more
// than this would only add appends.
constexpr std::uint64_t most_parts = 256;

struct FidBounds {
    long long lowest;
    long long highest;
};

// The lowest and highest FID of the relation, on the task's own session;
// nullopt for an empty table or when the query fails (the table is then
// read whole, and that read reports what is wrong).
std::optional<FidBounds> fid_bounds(PyObject* src, PyObject* fid, PyObject* relation) {
    Ref query = own(PyUnicode_FromFormat(
        "SELECT pg_catalog.min(%U)::bigint AS lowest, pg_catalog.max(%U)::bigint AS highest FROM %U", fid, fid,
        relation));
    try {
        SqlResult result(src, query);
        std::optional<FidBounds> bounds;
        if (result) {
            Ref row = result.next_row();
            if (row.get() != Py_None) {
                Ref lowest = call_method(row, n_GetField, own(PyLong_FromLong(0)));
                Ref highest = call_method(row, n_GetField, own(PyLong_FromLong(1)));
                if (PyLong_Check(lowest.get()) && PyLong_Check(highest.get())) {
                    const long long lo = PyLong_AsLongLong(lowest);
                    if (lo == -1 && PyErr_Occurred()) throw_python_error();
                    const long long hi = PyLong_AsLongLong(highest);
                    if (hi == -1 && PyErr_Occurred()) throw_python_error();
                    bounds = FidBounds{lo, hi};
                }
            }
        }
        result.release();
        return bounds;
    } catch (const PythonError& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

// The `where` texts of `n` parts that split [lowest, highest] into ranges of
// about equal width. The first part takes every FID below the second's and
// the last every FID from its own up, so that the parts cover every row,
// whatever the table holds by the time they are read.
std::vector<Ref> part_filters(PyObject* fid, const FidBounds& bounds, std::uint64_t n) {
    const __int128 lowest = bounds.lowest;
    const __int128 width = static_cast<__int128>(bounds.highest) - lowest + 1;
    std::vector<long long> starts;
    for (std::uint64_t k = 1; k < n; ++k) {
        starts.push_back(static_cast<long long>(lowest + width * static_cast<__int128>(k) / static_cast<__int128>(n)));
    }
    std::vector<Ref> filters;
    for (std::size_t k = 0; k < n; ++k) {
        if (k == 0) {
            filters.push_back(own(PyUnicode_FromFormat("%U < %lld", fid, starts[0])));
        } else if (k == n - 1) {
            filters.push_back(own(PyUnicode_FromFormat("%U >= %lld", fid, starts[k - 1])));
        } else {
            filters.push_back(own(PyUnicode_FromFormat("%U >= %lld AND %U < %lld", fid, starts[k - 1], fid,
                                                       starts[k])));
        }
    }
    return filters;
}

// Clears the `where` filter that a translation leaves on the source's layer
// (GDAL keeps it for the next translation from the same layer, which would
// read that part's rows alone), on every path.
class FilterCleared {
public:
    FilterCleared(PyObject* src, PyObject* layer_name) : src_(src), layer_name_(layer_name) {}
    ~FilterCleared() {
        PyObject* pending = PyErr_GetRaisedException();
        try {
            Ref layer = call_method(src_, n_GetLayerByName, layer_name_);
            if (layer.get() != Py_None) call_method(layer, n_SetAttributeFilter, Py_None);
        } catch (const PythonError&) {
            PyErr_WriteUnraisable(nullptr);
        }
        PyErr_SetRaisedException(pending);
    }
    FilterCleared(const FilterCleared&) = delete;
    FilterCleared& operator=(const FilterCleared&) = delete;

private:
    PyObject* src_;
    PyObject* layer_name_;
};

}  // namespace

std::shared_ptr<ChunkedRead> plan_chunked_read(const Function& fn, const OpenedLayer& layer,
                                               const StagedSize& size) {
    if (!size.relation) return nullptr;
    const std::uint64_t part_rows = fetches_per_part * cursor_rows(fn);
    const std::uint64_t n = std::min(most_parts, (size.rows + part_rows - 1) / part_rows);
    if (n < 2) return nullptr;
    Ref src_layer = call_method(layer.dataset, n_GetLayerByName, layer.name);
    if (src_layer.get() == Py_None) return nullptr;
    Ref fid_name = call_method(src_layer, n_GetFIDColumn);
    if (!PyUnicode_Check(fid_name.get()) || PyUnicode_GET_LENGTH(fid_name.get()) == 0) return nullptr;
    Ref fid = new_str(quoted_identifier(fid_name).c_str());
    const std::optional<FidBounds> bounds = fid_bounds(layer.dataset, fid, size.relation);
    if (!bounds) return nullptr;
    return std::make_shared<ChunkedRead>(Ref::borrow(layer.name.get()), Ref::borrow(layer.selection.get()),
                                         part_filters(fid, *bounds, n));
}

Ref ChunkedRead::read(const Function& fn, PyObject* src, std::size_t k) const {
    const FilterCleared cleared(src, layer_name_);
    Ref options = translate_options(fn, std::array<PyObject*, 3>{n_Memory, selection_.get(), filters_[k].get()},
                                    kw_part);
    return translate_quietly_into_memory(fn, src, options);
}

void ChunkedRead::append(const Function& fn, PyObject* merged, Ref part) const {
    Ref merged_layer = call_method(merged, names::GetLayerByIndex, own(PyLong_FromLong(0)));
    Ref layers = list_of(call_method(merged_layer, names::GetName));
    Ref options =
        translate_options(fn, std::array<PyObject*, 3>{n_append.get(), Py_True, layers.get()}, kw_append);
    translate_into_open(fn, merged, part, options, layer_name_);
    // Each part's memory goes back to the system once it is appended: the
    // parts were read on other threads, whose malloc arenas would keep it,
    // and the table would take twice its share of the budget.
    free_staged(std::move(part));
}

void ChunkedRead::rewind(PyObject* merged) {
    Ref merged_layer = call_method(merged, names::GetLayerByIndex, own(PyLong_FromLong(0)));
    call_method(merged_layer, n_ResetReading);
}

}  // namespace vexmora::gdb
