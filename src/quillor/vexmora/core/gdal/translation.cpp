#include "translation.hpp"

#include "database_turns.hpp"
#include "error_handlers.hpp"
#include "names.hpp"
#include "opens.hpp"
#include "spatial_index.hpp"
#include "sql_result.hpp"
#include "table_replacement.hpp"
#include "task_reports.hpp"

#include <optional>
#include <string_view>

namespace vexmora {
namespace {
const KeywordNames kw_options{names::options};
const Name n_Close{"Close"};
const Name n_Error{"Error"};
const Name n_thisown{"thisown"};
const Name n_this{"this"};
const Name n_caused_by{"\nMay be caused by: "};
const Name n_CPLQuietErrorHandler{"CPLQuietErrorHandler"};
constexpr long ce_warning = 2;  // GDAL's CE_Warning
constexpr long ce_failure = 3;  // GDAL's CE_Failure; CE_Fatal is 4
constexpr long cple_not_supported = 6;  // GDAL's CPLE_NotSupported
constexpr std::string_view mapinfo_field_refused{"IMapInfoFile::CreateField() called with unsupported field type"};

// handler(err_class, err_no, message): the message kept as a tuple in the
// list the handler is bound to.
PyObject* collect_message(PyObject* list, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "an error handler takes (err_class, err_no, message)");
        return nullptr;
    }
    PyObject* message = PyTuple_Pack(3, args[0], args[1], args[2]);
    if (message == nullptr) return nullptr;
    const int status = PyList_Append(list, message);
    Py_DECREF(message);
    return status < 0 ? nullptr : Py_NewRef(Py_None);
}

PyMethodDef collect_message_def{"collect_message",
                                reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(collect_message)), METH_FASTCALL,
                                nullptr};

bool starts_with(PyObject* text, std::string_view prefix) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 == nullptr) throw_python_error();
    return std::string_view(utf8, static_cast<std::size_t>(size)).starts_with(prefix);
}

// What GDAL reports on this thread while a translation runs and its output
// closes. Some drivers report a failed write only as an error message and
// still succeed (the Shapefile, MapInfo and OpenFileGDB writers when the disk
// fills as they finish their files); the bindings then print the message and
// raise nothing, and the output would be left truncated behind a success. A
// handler of this thread's own (GDAL keeps one stack per thread) collects the
// messages; failures among them raise, the rest are passed on as they came
// (to the task's own handler, see task_reports.hpp).
//
// One kind of failure is passed on as a warning instead: a field that the
// output driver refuses to create, reported while the translation runs,
// when the translation then succeeds. The translation goes on without the
// field and writes every feature, as ogr2ogr does, which does not stop on
// a field that it fails to create. Drivers refuse a field with
// CPLE_NotSupported ("Can't create fields of type Binary on shapefile
// layers."), but for the MapInfo writer, whose refusal is CPLE_AppDefined
// with a text of its own (mapinfo_field_refused). Failures that leave the
// output incomplete come otherwise: a feature that cannot be written stops
// the translation, which then raises; failed writes and I/O errors are
// CPLE_FileIO or CPLE_AppDefined, and what the writers flush at close is
// reported during the close, where every failure raises.
class ReportedErrors {
public:
    // The handler pushed, until the translation and close are done.
    explicit ReportedErrors(const Function& fn)
        : messages_(own(PyList_New(0))),
          handler_(fn, own(PyCFunction_New(&collect_message_def, messages_)),
                   PushedErrorHandler::Debug::passed_on) {}
    ReportedErrors(const ReportedErrors&) = delete;
    ReportedErrors& operator=(const ReportedErrors&) = delete;

    // The translation has returned its dataset: what follows is its close.
    void translated() { translation_messages_ = PyList_GET_SIZE(messages_.get()); }

    // On an error already raised: the handler removed and the warnings passed
    // on; the error raised alone is reported.
    ~ReportedErrors() {
        if (passed_on_) return;
        try {
            pop_and_pass_on();
        } catch (PythonError& error) {
            error.restore();
            PyErr_WriteUnraisable(nullptr);
        }
    }

    // After a successful translation and close: RuntimeError when GDAL
    // reported a failure, GDAL's way (the last message first, then "May be
    // caused by: " and each earlier one).
    void raise_failures() {
        Ref failures = pop_and_pass_on();
        const Py_ssize_t n = PyList_GET_SIZE(failures.get());
        if (n == 0) return;
        check(PyList_Reverse(failures));
        Ref text = own(PyUnicode_Join(n_caused_by, failures));
        PyErr_SetObject(PyExc_RuntimeError, text);
        throw_python_error();
    }

private:
    // Removes the handler, re-emits every message below CE_Failure, and the
    // failures that the translation went on from as warnings, and returns
    // the texts of the other failures.
    Ref pop_and_pass_on() {
        passed_on_ = true;
        handler_.pop();
        PyObject* gdal = handler_.gdal();
        Ref failures = own(PyList_New(0));
        const Py_ssize_t n = PyList_GET_SIZE(messages_.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* message = PyList_GET_ITEM(messages_.get(), i);
            PyObject* err_class = PyTuple_GET_ITEM(message, 0);
            const long level = PyLong_AsLong(err_class);
            if (level == -1 && PyErr_Occurred()) throw_python_error();
            PyObject* err_no = PyTuple_GET_ITEM(message, 1);
            const long number = PyLong_AsLong(err_no);
            if (number == -1 && PyErr_Occurred()) throw_python_error();
            if (level == ce_failure && i < translation_messages_ &&
                (number == cple_not_supported || starts_with(PyTuple_GET_ITEM(message, 2), mapinfo_field_refused))) {
                Ref warning = own(PyLong_FromLong(ce_warning));
                call_method(gdal, n_Error, warning, err_no, PyTuple_GET_ITEM(message, 2));
            } else if (level >= ce_failure) {
                check(PyList_Append(failures, PyTuple_GET_ITEM(message, 2)));
            } else {
                call_method(gdal, n_Error, err_class, PyTuple_GET_ITEM(message, 1), PyTuple_GET_ITEM(message, 2));
            }
        }
        return failures;
    }

    Ref messages_;
    PushedErrorHandler handler_;
    bool passed_on_ = false;
    Py_ssize_t translation_messages_ = 0;  // how many came before the close
};

// output.Close(). GDAL frees the dataset even when its close fails, but the
// bindings then raise before they detach the Python object from it, and its
// destructor would free it again (a crash, seen when PostgreSQL outputs close
// at once and one fails): on failure it is detached as the bindings do it on
// success.
void close_output(PyObject* output) {
    try {
        call_method(output, n_Close);
    } catch (const PythonError&) {
        if (PyObject_SetAttr(output, n_thisown, Py_False) < 0 || PyObject_SetAttr(output, n_this, Py_None) < 0) {
            PyErr_Clear();  // not a binding's dataset: nothing to detach
        }
        throw;
    }
}

// What a load's output runs when the load is abandoned: a statement that
// fails, so that the session's transaction is aborted, every later statement
// on it fails, and the COMMIT that GDAL runs at the close ends it in a
// rollback. BEGIN first, in case the transaction has already ended: it is
// then the aborted one (inside a transaction PostgreSQL only warns of it).
const Name n_abandon_load{"BEGIN; DO $$BEGIN RAISE EXCEPTION 'load abandoned'; END$$"};

// The open PostgreSQL output of one table's load (open_postgres_for_load), in
// one transaction until close() commits it, in the metadata turn. Going out
// of scope without close() (an error, a stop) abandons the load: its
// transaction made to fail, then closed, which rolls it back; what either
// step raises is put aside for the error being raised.
class PostgresOutput {
public:
    PostgresOutput(const Function& fn, Ref dataset) : fn_(fn), dataset_(std::move(dataset)) {}
    ~PostgresOutput() {
        if (!open_ || dataset_.get() == Py_None) return;
        try {
            execute_sql(dataset_, n_abandon_load);
        } catch (const PythonError&) {
            // Expected: the statement fails (on a lost connection too, whose
            // transaction the server has rolled back).
        }
        try {
            // What GDAL reports as the close's statements are refused (its
            // privilege checks read as missing privileges) says nothing of
            // the load. No metadata turn: in an aborted transaction the close
            // changes nothing.
            const PushedErrorHandler silenced(fn_, n_CPLQuietErrorHandler, PushedErrorHandler::Debug::caught);
            close_output(dataset_);
        } catch (const PythonError&) {
            // The error being raised is the one reported; a dataset not closed
            // here closes as its reference goes, in the same aborted
            // transaction.
        }
    }
    PostgresOutput(const PostgresOutput&) = delete;
    PostgresOutput& operator=(const PostgresOutput&) = delete;

    PyObject* get() const { return dataset_.get(); }
    // The close, after the turn to create GDAL's metadata schema if that is
    // missing (database_turns.hpp): GDAL writes the table's metadata, then
    // commits. A wait for the turn that fails leaves the load to be
    // abandoned.
    void close() {
        wait_for_metadata_schema_turn(dataset_);
        open_ = false;
        close_output(dataset_);
    }

private:
    const Function& fn_;
    Ref dataset_;
    bool open_ = true;
};

}  // namespace

namespace {

// GDAL's PostgreSQL driver reads a layer name that it has not listed yet,
// "t(c)", as table t with geometry column c, so a table whose own name ends
// in parentheses is not found by a fresh source. Once the source has listed
// its tables, it finds the table of that name. Listing costs one catalog
// query, so it is done only for such names (and is harmless for others).
void list_layers_for_parenthesised(PyObject* source, PyObject* layer_name) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(layer_name);
    if (n < 3 || PyUnicode_READ_CHAR(layer_name, n - 1) != ')') return;
    const Py_ssize_t open = PyUnicode_FindChar(layer_name, '(', 0, n - 1, 1);
    if (open == -2) throw_python_error();
    if (open <= 0) return;
    static const Name n_GetLayerCount{"GetLayerCount"};
    call_method(source, n_GetLayerCount);
}

// Into an open dataset GDAL's translate answers 1 or 0: RuntimeError naming
// the layer for 0.
void raise_unless_translated(PyObject* result, PyObject* layer_name) {
    if (check(PyObject_IsTrue(result))) return;
    PyErr_Format(PyExc_RuntimeError, "GDAL VectorTranslate failed for layer '%S'", layer_name);
    throw_python_error();
}

// The translation of vector_translate; the output closed, or returned open
// when `keep_open`.
Ref translate_layer(const Function& fn, PyObject* destination, PyObject* source, PyObject* options,
                    PyObject* layer_name, bool keep_open) {
    Ref gdal = fn.global(names::gdal);
    Ref translate = getattr(gdal, names::VectorTranslate);
    TaskReport::name_layer(layer_name);
    try {
        list_layers_for_parenthesised(source, layer_name);
        ReportedErrors reported(fn);
        Ref result = call_kw(translate, 2, std::array<PyObject*, 3>{destination, source, options}, kw_options);
        if (result.get() == Py_None) {
            PyErr_Format(PyExc_RuntimeError, "GDAL VectorTranslate failed for layer '%S'", layer_name);
            throw_python_error();
        }
        reported.translated();
        if (keep_open) {
            reported.raise_failures();
            return result;
        }
        // Closed explicitly rather than by dropping the last reference: what
        // the driver fails to write at close (a full disk) then raises here
        // instead of being lost in a destructor.
        close_output(result);
        reported.raise_failures();
        return Ref::borrow(Py_None);
    } catch (PythonError& error) {
        // GDAL's messages do not always name the layer ("Error occurred in
        // filegdbtable.cpp at line 980"); the note does, the error itself
        // stays as GDAL raised it.
        error.add_note("while copying layer %R", layer_name);
        throw;
    }
}

}  // namespace

void vector_translate(const Function& fn, PyObject* destination, PyObject* source, PyObject* options,
                      PyObject* layer_name) {
    translate_layer(fn, destination, source, options, layer_name, false);
}

void vector_translate(const Function& fn, PyObject* pg_conn, PyObject* source, const PgImportOptions& import,
                      PyObject* layer_name) {
    Ref translate = getattr(fn.global(names::gdal), names::VectorTranslate);
    TaskReport::name_layer(layer_name);
    try {
        list_layers_for_parenthesised(source, layer_name);
        ReportedErrors reported(fn);
        PostgresOutput output(fn, open_postgres_for_load(fn, pg_conn));
        if (output.get() == Py_None) {
            PyErr_Format(PyExc_RuntimeError, "Cannot open the database to copy layer '%S' into", layer_name);
            throw_python_error();
        }
        take_table_turn(output.get(), import.schema, import.table);
        Ref result;
        if (import.replaced_table.get() != Py_None) {
            drop_replaced_table(output.get(), import.replaced_table);
            result = call_kw(translate, 2, std::array<PyObject*, 3>{output.get(), source, import.options}, kw_options);
        } else {
            // A table whose name GDAL shortens is dropped by the translation
            // itself, which then runs in the turn whole.
            std::optional<MetadataTurn> turn;
            if (import.overwrite) turn.emplace(output.get());
            result = call_kw(translate, 2, std::array<PyObject*, 3>{output.get(), source, import.options}, kw_options);
        }
        raise_unless_translated(result, layer_name);
        if (import.index_after_rows) create_spatial_indexes(output.get(), import.schema, import.table);
        reported.translated();
        output.close();
        reported.raise_failures();
    } catch (PythonError& error) {
        error.add_note("while copying layer %R", layer_name);
        throw;
    }
}

Ref translate_into_memory(const Function& fn, PyObject* source, PyObject* options, PyObject* layer_name) {
    Ref nowhere = own(PyUnicode_FromString(""));
    return translate_layer(fn, nowhere, source, options, layer_name, true);
}

void translate_into_open(const Function& fn, PyObject* dataset, PyObject* source, PyObject* options,
                         PyObject* layer_name) {
    Ref translate = getattr(fn.global(names::gdal), names::VectorTranslate);
    TaskReport::name_layer(layer_name);
    try {
        ReportedErrors reported(fn);
        Ref result = call_kw(translate, 2, std::array<PyObject*, 3>{dataset, source, options}, kw_options);
        raise_unless_translated(result, layer_name);
        reported.translated();
        reported.raise_failures();
    } catch (PythonError& error) {
        error.add_note("while copying layer %R", layer_name);
        throw;
    }
}

Ref translate_quietly_into_memory(const Function& fn, PyObject* source, PyObject* options) {
    Ref translate = getattr(fn.global(names::gdal), names::VectorTranslate);
    Ref messages = own(PyList_New(0));
    Ref result;
    {
        const PushedErrorHandler collecting(fn, own(PyCFunction_New(&collect_message_def, messages)),
                                            PushedErrorHandler::Debug::passed_on);
        try {
            Ref nowhere = own(PyUnicode_FromString(""));
            result = call_kw(translate, 2, std::array<PyObject*, 3>{nowhere.get(), source, options}, kw_options);
        } catch (PythonError& error) {
            // The progress callback tells the task of a stop that ends the
            // translation: the stop goes on as the task's own.
            PyObject* flag = TaskStop::current_flag();
            const bool stopping = flag != nullptr && stop_flag_of(flag).load(std::memory_order_relaxed);
            if (stopping || !error.matches(PyExc_Exception)) throw;
            release_gdal_frames(error.value());
            return Ref();
        }
    }
    if (result.get() == Py_None) return Ref();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(messages.get()); ++i) {
        const long level = PyLong_AsLong(PyTuple_GET_ITEM(PyList_GET_ITEM(messages.get(), i), 0));
        if (level == -1 && PyErr_Occurred()) throw_python_error();
        if (level >= ce_warning) return Ref();
    }
    return result;
}

}  // namespace vexmora
