// Writes into a File Geodatabase: the layers of a PostgreSQL schema
// (pg2gdb), or named tables into feature datasets (pg2gdbf), one task per
// layer.
//
// With no access mode the geodatabase is replaced by a fresh one and the
// tasks add their layers to it in update mode (a translation into an
// existing geodatabase without a mode is refused by GDAL). With a mode, an
// existing geodatabase is written into as it is, and one is created only when
// nothing (or an empty directory) is at the path. Anything else at the path
// is neither removed nor written into. Writes never overlap (write_lock.hpp);
// the tables are read in parallel, into memory, and written one at a time
// in the order of the work list (write_pipeline.hpp, staging.hpp).
#include "../core/binding/bodies.hpp"
#include "../core/binding/call.hpp"
#include "../core/gdal/method_params.hpp"
#include "../core/gdal/names.hpp"
#include "../core/gdal/opens.hpp"
#include "../core/gdal/schema_scope.hpp"
#include "../core/gdal/shared_methods.hpp"
#include "../core/gdal/task_reports.hpp"
#include "../core/gdal/text_checks.hpp"
#include "../core/gdal/translate_options.hpp"
#include "../core/gdal/translation.hpp"
#include "geodatabase.hpp"
#include "srs_lookup.hpp"
#include "staging.hpp"
#include "write_lock.hpp"
#include "write_pipeline.hpp"

#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

namespace vexmora::gdb {
namespace {

const Name n_items{"items"};
const Name n_iterdir{"iterdir"};
const Name n_rmdir{"rmdir"};
const Name n_system_catalog{"a00000001.gdbtable"};
const KeywordNames kw_gdb_options{names::format, names::layers, names::accessMode};
const KeywordNames kw_creating_dataset_options{names::format, names::layers, names::datasetCreationOptions,
                                               names::layerCreationOptions, names::accessMode};
const KeywordNames kw_dataset_options{names::format, names::layers, names::layerCreationOptions, names::accessMode};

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

// The calling thread's part of a write, in two steps around the work list:
// open() makes the connection string, opens the database (a bad connection
// or a refused login fails here, before the destination is touched) and
// takes the call lock; replace_or_create() then removes and creates the
// geodatabase. The work list is settled between the two, so that a call
// refused for its tables (or a mapping that cannot be read) leaves an
// existing geodatabase as it was.
struct PreparedWrite {
    Ref pg_conn;
    Ref src;         // held until the call returns
    Ref write_lock;  // capsule captured by the tasks
    std::optional<CallLock> call_lock;
    Ref dst;         // the creating handle, closed before the call lock is released

    void open(const Function& fn, PyObject* self, PyObject* connection, PyObject* schema) {
        pg_conn = call_connection_string(self, connection, schema, SchemaUse::selects_tables);
        src = call_method(fn.global(names::ogr), names::Open, pg_conn);
        call_lock.emplace(gdb_path_object(fn, self));
        write_lock = new_write_lock();
    }

    void replace_or_create(const Function& fn, PyObject* self, PyObject* mode) {
        Ref driver = call_method(fn.global(names::ogr), names::GetDriverByName, names::OpenFileGDB);
        Ref path = gdb_path_object(fn, self);
        const Destination found = destination_at(path);
        if (found == Destination::other) refuse_destination(path, mode);
        call_lock->mark_write(mode == Py_None || found != Destination::geodatabase);
        if (found == Destination::geodatabase && mode != Py_None) return;
        if (found == Destination::geodatabase) call_method(fn.global(names::shutil), names::rmtree, path);
        // GDAL creates a geodatabase only where nothing is.
        if (found == Destination::empty_directory) call_method(path, n_rmdir);
        try {
            dst = call_method(driver, names::CreateDataSource, str_of(path));
        } catch (const PythonError&) {
            if (found == Destination::empty_directory) {
                PyObject* made = PyObject_CallMethodNoArgs(path, names::mkdir);
                if (made == nullptr) PyErr_Clear();  // the creation's error is the one to report
                Py_XDECREF(made);
            }
            throw;
        }
    }
};

// The access mode the tasks use: update into the fresh geodatabase when the
// caller gave none, the caller's own otherwise.
PyObject* task_mode(PyObject* mode) { return mode == Py_None ? names::update.get() : mode; }

// One translation into the geodatabase, with the call's write lock held.
// GDAL opens the geodatabase for it in update mode without looking its
// layers' coordinate systems up (srs_lookup.hpp): a write adds or replaces
// one layer with the source's own coordinate system and reprojects nothing,
// so the lookups, 0.1 s an open on a geodatabase with layers on an unknown
// datum, one write at a time, would change nothing that is written.
void write_layer(const Function& fn, PyObject* write_lock, PyObject* self, PyObject* src, PyObject* options,
                 PyObject* layer_name) {
    Ref destination = str_of(getattr(self, n_gdb_path));
    const HeldLock held(write_lock_of(write_lock));
    const LookupOff off(fn);
    vector_translate(fn, destination, src, options, layer_name);
}

// The dataset that a table is written from: the table staged in memory
// when the call's budget has room for it, else the PostgreSQL source itself
// (a direct translation under the write lock).
Ref staged_or_source(const Function& fn, WritePlace& place, PyObject* src, PyObject* selection, PyObject* table) {
    const std::optional<std::uint64_t> bytes = staged_size(src, table);
    if (!bytes || !place.reserve(*bytes)) return Ref::borrow(src);
    return stage_table(fn, src, selection, table);
}

// --- where a table lands ---------------------------------------------------

bool ascii_alnum(Py_UCS4 c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The words that GDAL's OpenFileGDB writer escapes with a trailing '_'.
constexpr std::array<std::string_view, 28> reserved_words{
    "add",    "alter", "and",    "between", "by",   "column", "create", "delete", "drop",   "exists",
    "for",    "from",  "group",  "in",      "insert", "into", "is",     "like",   "not",    "null",
    "or",     "order", "select", "set",     "table", "update", "values", "where"};

bool is_reserved(const std::vector<Py_UCS4>& folded) {
    for (std::string_view word : reserved_words) {
        if (word.size() == folded.size() && std::equal(word.begin(), word.end(), folded.begin())) return true;
    }
    return false;
}

// The name under which a translation finds its layer in a geodatabase,
// ASCII case aside (GDAL looks a layer up by name without regard to it),
// once as given and once as the OpenFileGDB writer names a new layer: a
// leading digit gets a '_' before it, every ASCII character but letters,
// digits and '_' becomes '_', a reserved word gets a '_' after it, and the
// prefixes "sde_", "gdb_" and "delta_" a '_' before them.
struct LayerKeys {
    Ref as_given;
    Ref as_created;
};

Ref from_code_points(const std::vector<Py_UCS4>& chars) {
    return own(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(), static_cast<Py_ssize_t>(chars.size())));
}

LayerKeys layer_keys(PyObject* name) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    std::vector<Py_UCS4> given, laundered;
    if (n > 0 && PyUnicode_READ_CHAR(name, 0) >= '0' && PyUnicode_READ_CHAR(name, 0) <= '9') laundered.push_back('_');
    bool escaped_prefix = false;
    for (const char* prefix : {"sde_", "gdb_", "delta_"}) {
        const std::string_view p{prefix};
        bool match = static_cast<std::size_t>(n) >= p.size();
        for (std::size_t i = 0; match && i < p.size(); ++i) {
            match = PyUnicode_READ_CHAR(name, static_cast<Py_ssize_t>(i)) == static_cast<Py_UCS4>(p[i]);
        }
        escaped_prefix = escaped_prefix || match;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(name, i);
        given.push_back(ascii_lower(c));
        laundered.push_back(c == '_' || ascii_alnum(c) || c >= 128 ? ascii_lower(c) : '_');
    }
    if (is_reserved(laundered)) laundered.push_back('_');
    if (escaped_prefix) laundered.insert(laundered.begin(), '_');
    return {from_code_points(given), from_code_points(laundered)};
}

// Refuses, before any task runs, a call two of whose tables would land in
// one geodatabase layer. A translation writes into the layer that it finds
// under its table's name, and creates one (laundered, renamed when the name
// is taken) only when it finds none; a table named like the layer that
// another one creates ("roads" beside "Roads", "a_b" beside "a-b", the same
// table twice) would then append to that layer, replace it or fail on it,
// according to the mode and to which task runs first. Items that are not
// text are left to their tasks.
void refuse_tables_landing_in_one_layer(PyObject* tables) {
    Ref given = own(PyDict_New());  // key as given -> first table
    Ref created = own(PyDict_New());  // key as created -> first table
    Ref clashes = own(PyList_New(0));
    Ref sequence = own(PySequence_Fast(tables, "table list must be a sequence"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* table = PySequence_Fast_GET_ITEM(sequence.get(), i);
        if (!PyUnicode_Check(table)) continue;
        LayerKeys keys = layer_keys(table);
        PyObject* earlier = nullptr;
        // This table finds the layer that an earlier one creates, or the
        // earlier one finds this one's.
        if (check(PyDict_GetItemRef(created, keys.as_given, &earlier)) == 0) {
            check(PyDict_GetItemRef(given, keys.as_created, &earlier));
        }
        if (earlier != nullptr) {
            Ref earlier_ref = Ref::steal(earlier);
            check(PyList_Append(clashes, own(PyUnicode_FromFormat("%R and %R", earlier, table))));
        }
        check(PyDict_SetDefaultRef(given, keys.as_given, table, nullptr));
        check(PyDict_SetDefaultRef(created, keys.as_created, table, nullptr));
    }
    if (PyList_GET_SIZE(clashes.get()) != 0) {
        Ref separator = new_str("; ");
        Ref joined = own(PyUnicode_Join(separator, clashes));
        PyErr_Format(PyExc_ValueError,
                     "Tables that would be written into one geodatabase layer: %U; no layer was written",
                     joined.get());
        throw_python_error();
    }
}

// --- pg2gdb ----------------------------------------------------------------

// What a pg2gdb or pg2gdbf task works with, besides its table.
struct WriteTask {
    PyObject* mode;
    PyObject* pg_conn;
    PyObject* self;
    PyObject* write_lock;  // new_write_lock
    PyObject* pipeline;    // new_write_pipeline
};

// The write's parts that every task captures.
WriteTask write_task(const PreparedWrite& write, PyObject* self, PyObject* mode, PyObject* pipeline) {
    return {.mode = mode, .pg_conn = write.pg_conn, .self = self, .write_lock = write.write_lock, .pipeline = pipeline};
}

Ref pg2gdb_worker(Function& fn, const WriteTask& task, Arg<"layer_name"> layer_name) {
    TaskReport report(fn, layer_name);
    return report.run([&] {
        WritePlace place(write_pipeline_of(task.pipeline), layer_name);
        Ref src = ogr_open(fn, task.pg_conn, "Worker failed to open PG source");
        Ref selection = layer_selection(layer_name);
        Ref options = translate_options(
            fn, std::array<PyObject*, 3>{names::OpenFileGDB, selection, task_mode(task.mode)}, kw_gdb_options);
        Ref written_from = staged_or_source(fn, place, src, selection, layer_name);
        place.wait_for_turn();
        write_layer(fn, task.write_lock, task.self, written_from, options, layer_name);
        place.pass_turn();
        if (written_from.get() != src.get()) free_staged(std::move(written_from));
        place.release();
        return Ref::borrow(Py_None);
    });
}

const FunctionSpec pg2gdb_worker_spec{
    .name = "worker",
    .params = layer_task_params,
    .return_annotation = nullptr,
    .doc = nullptr,
    .body = body<pg2gdb_worker>(layer_task_params),
};

Ref pg2gdb(Function& fn, Arg<"self"> self, Arg<"connection"> connection, Arg<"schema"> schema, Arg<"tables"> tables,
           Arg<"mode"> mode) {
    CallReports reports;  // first: it collects the GDAL warnings of the whole call
    PreparedWrite write;
    write.open(fn, self, connection, schema);
    Ref layers =
        own_schema_layers(connection, write.src, call_method(self, names::list_layers, write.src, tables), schema);
    refuse_tables_landing_in_one_layer(layers);
    write.replace_or_create(fn, self, mode);
    Ref pipeline = new_write_pipeline(fn, layers);
    Ref worker = reports.task_function(fn, pg2gdb_worker_spec, write_task(write, self, mode, pipeline));
    reports.run(self, layers, worker);
    return Ref::borrow(Py_None);
}

// --- pg2gdbf ---------------------------------------------------------------

// (dataset, table) for every table of every feature dataset, in mapping
// order.
Ref feature_tasks(PyObject* mapping) {
    Ref tasks = own(PyList_New(0));
    Ref pairs = own(PyObject_GetIter(call_method(mapping, n_items)));
    while (Ref pair = Ref::steal(PyIter_Next(pairs))) {
        PyObject* dataset = PyTuple_GET_ITEM(pair.get(), 0);
        Ref tables = own(PyObject_GetIter(PyTuple_GET_ITEM(pair.get(), 1)));
        while (Ref table = Ref::steal(PyIter_Next(tables))) {
            check(PyList_Append(tasks, own(PyTuple_Pack(2, dataset, table.get()))));
        }
        if (PyErr_Occurred()) throw_python_error();
    }
    if (PyErr_Occurred()) throw_python_error();
    return tasks;
}

// `dataset, table = task`, with the interpreter's messages.
std::pair<Ref, Ref> unpack_task(PyObject* task) {
    Ref iterator = own(PyObject_GetIter(task));
    Ref first = Ref::steal(PyIter_Next(iterator));
    Ref second = first ? Ref::steal(PyIter_Next(iterator)) : Ref();
    if (!second) {
        if (PyErr_Occurred()) throw_python_error();
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", first ? 1 : 0);
        throw_python_error();
    }
    if (Ref extra = Ref::steal(PyIter_Next(iterator))) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw_python_error();
    }
    if (PyErr_Occurred()) throw_python_error();
    return {std::move(first), std::move(second)};
}

Ref pg2gdbf_worker(Function& fn, const WriteTask& task, Arg<"task"> item) {
    TaskReport report(fn, item);
    return report.run([&] {
        WritePlace place(write_pipeline_of(task.pipeline), item);
        auto [dataset, table] = unpack_task(item);
        Ref src = ogr_open(fn, task.pg_conn, "Worker PG open failed");
        Ref dataset_name = format_empty(dataset);
        refuse_nul(dataset_name, "Feature dataset name");
        if (PyUnicode_Check(table.get())) refuse_nul(table, "Table name");
        Ref option = own(PyUnicode_FromFormat("FEATURE_DATASET=%U", dataset_name.get()));
        Ref selection = layer_selection(table);
        Ref written_from = staged_or_source(fn, place, src, selection, table);
        place.wait_for_turn();
        // The dataset creation option goes only where GDAL creates the dataset,
        // when nothing is at the path: into an existing geodatabase (the one the
        // call created, or the caller's) GDAL ignores it and warns on every task.
        const bool creates = !check(PyObject_IsTrue(call_method(gdb_path_object(fn, task.self), names::exists)));
        Ref options = creates ? translate_options(fn,
                                                  std::array<PyObject*, 5>{names::OpenFileGDB, selection,
                                                                           list_of(option), list_of(option),
                                                                           task_mode(task.mode)},
                                                  kw_creating_dataset_options)
                              : translate_options(fn,
                                                  std::array<PyObject*, 4>{names::OpenFileGDB, selection,
                                                                           list_of(option), task_mode(task.mode)},
                                                  kw_dataset_options);
        write_layer(fn, task.write_lock, task.self, written_from, options, table);
        place.pass_turn();
        if (written_from.get() != src.get()) free_staged(std::move(written_from));
        place.release();
        return Ref::borrow(Py_None);
    });
}

constexpr Param task_worker_params[] = {{.name = "task"}};

const FunctionSpec pg2gdbf_worker_spec{
    .name = "worker",
    .params = task_worker_params,
    .return_annotation = nullptr,
    .doc = nullptr,
    .body = body<pg2gdbf_worker>(task_worker_params),
};

Ref pg2gdbf(Function& fn, Arg<"self"> self, Arg<"connection"> connection, Arg<"feature_mapping"> feature_mapping,
            Arg<"schema"> schema, Arg<"mode"> mode) {
    CallReports reports;  // first: it collects the GDAL warnings of the whole call
    PreparedWrite write;
    write.open(fn, self, connection, schema);
    refuse_absent_schema(connection, write.src, schema);
    Ref tasks = feature_tasks(feature_mapping);
    Ref tables = own(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tasks.get()); ++i) {
        check(PyList_Append(tables, PyTuple_GET_ITEM(PyList_GET_ITEM(tasks.get(), i), 1)));
    }
    refuse_tables_landing_in_one_layer(tables);
    write.replace_or_create(fn, self, mode);
    Ref pipeline = new_write_pipeline(fn, tasks);
    Ref worker = reports.task_function(fn, pg2gdbf_worker_spec, write_task(write, self, mode, pipeline));
    reports.run(self, tasks, worker);
    return Ref::borrow(Py_None);
}

// mode: keyword-only, None or a GDAL access mode.
constexpr Param mode_param =
    keyword("mode", "Union[None, Literal['update', 'append', 'overwrite']]", Default::none_value());

constexpr Param pg2gdb_params[] = {self_param, connection_param, schema_param, tables_param, mode_param};

constexpr Param pg2gdbf_params[] = {
    self_param,
    connection_param,
    {.name = "feature_mapping", .annotation = "Dict[str, Iterable[str]]", .conversion = Conversion::exact_dict},
    schema_param,
    mode_param,
};

}  // namespace

const FunctionSpec pg2gdb_spec{
    .name = "pg2gdb",
    .params = pg2gdb_params,
    .return_annotation = "None",
    .doc = "Description : Export PostgreSQL/PostGIS layers into a FileGDB.\n"
           "\n"
           "Each selected layer of the schema is copied into the geodatabase by one\n"
           "task. The tables are read in parallel and written one at a time, in the\n"
           "order of the listing; writes into one geodatabase never overlap, across\n"
           "calls and processes too (a lock file .<name>.vexmora-lock beside it).\n"
           "\n"
           "Args:\n"
           "    connection (Union[str, Dict[str, Any]]): GDAL connection string or\n"
           "        mapping (see _pg_connection_string).\n"
           "    schema (str): Schema to export. Defaults to \"public\".\n"
           "    tables (Optional[Iterable[str]]): Layer names to export; None or an\n"
           "        empty collection exports every layer.\n"
           "    mode (Union[None, Literal['update', 'append', 'overwrite']]): None\n"
           "        (default) replaces an existing geodatabase with a new one; a mode\n"
           "        writes into an existing geodatabase with that access mode, and\n"
           "        creates one only when nothing (or an empty directory) is at the\n"
           "        path.\n"
           "\n"
           "Returns:\n"
           "    None\n"
           "\n"
           "Raises:\n"
           "    KeyError: A required key is missing from a connection mapping.\n"
           "    FileExistsError: Something other than a File Geodatabase is at the\n"
           "        path; nothing is removed or written.\n"
           "    RuntimeError: The database cannot be opened (before the geodatabase\n"
           "        is touched), or GDAL's error from a task; the first task failure\n"
           "        is raised after every task ended, and layers written stay.\n",
    .body = body<pg2gdb>(pg2gdb_params),
};

const FunctionSpec pg2gdbf_spec{
    .name = "pg2gdbf",
    .params = pg2gdbf_params,
    .return_annotation = "None",
    .doc = "Description : Export PostgreSQL tables into FileGDB feature datasets.\n"
           "\n"
           "Every table named in feature_mapping is copied by one task into the\n"
           "feature dataset that its key names (FEATURE_DATASET=<key>). The tables\n"
           "are read in parallel and written one at a time, in mapping order.\n"
           "\n"
           "Args:\n"
           "    connection (Union[str, Dict[str, Any]]): GDAL connection string or\n"
           "        mapping (see _pg_connection_string).\n"
           "    feature_mapping (Dict[str, Iterable[str]]): Feature-dataset name to\n"
           "        the table names that belong in it; a plain dict.\n"
           "    schema (str): Schema of the tables. Defaults to \"public\".\n"
           "    mode (Union[None, Literal['update', 'append', 'overwrite']]): As for\n"
           "        pg2gdb.\n"
           "\n"
           "Returns:\n"
           "    None\n"
           "\n"
           "Raises:\n"
           "    TypeError: feature_mapping is not a dict, or a value of it cannot be\n"
           "        iterated.\n"
           "    FileExistsError: Something other than a File Geodatabase is at the\n"
           "        path; nothing is removed or written.\n"
           "    ValueError: With a connection mapping, no schema is named exactly\n"
           "        schema; nothing is removed or written.\n"
           "    RuntimeError: The database cannot be opened (before the geodatabase\n"
           "        is touched), or GDAL's error from a task; the first task failure\n"
           "        is raised after every task ended, and layers written stay.\n",
    .body = body<pg2gdbf>(pg2gdbf_params),
};

}  // namespace vexmora::gdb
