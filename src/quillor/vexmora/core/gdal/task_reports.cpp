#include "task_reports.hpp"

#include "../binding/call.hpp"
#include "names.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace vexmora {
namespace {

const Name n_newline{"\n"};
constexpr long ce_warning = 2;  // GDAL's CE_Warning; below it CE_None and CE_Debug

// Fields of a collected task outcome.
enum Outcome : Py_ssize_t { item_field, sequence_field, label_field, warnings_field, error_field, outcome_fields };

// handler(err_class, err_no, message), bound to a list of texts:
// the text of every message from CE_Warning up kept in it.
PyObject* collect_warning(PyObject* list, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "an error handler takes (err_class, err_no, message)");
        return nullptr;
    }
    const long level = PyLong_AsLong(args[0]);
    if (level == -1 && PyErr_Occurred()) return nullptr;
    if (level >= ce_warning && PyList_Append(list, args[2]) < 0) return nullptr;
    return Py_NewRef(Py_None);
}

PyMethodDef collect_warning_def{"collect_warning",
                                reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(collect_warning)), METH_FASTCALL,
                                nullptr};

// The task that runs on this thread, innermost first.
thread_local TaskReport* current_task = nullptr;

// Start order of tasks, across calls; touched with the interpreter lock held.
Py_ssize_t next_sequence = 0;

// "layer 'roads'"; when the task never got to its layer, its item: a layer
// name, a source file ("source '/data/roads.shp'") or any other item.
Ref task_label(PyObject* layer, PyObject* item) {
    if (layer != nullptr) return own(PyUnicode_FromFormat("layer %R", layer));
    if (PyUnicode_Check(item)) return own(PyUnicode_FromFormat("layer %R", item));
    if (Ref path = Ref::steal(PyOS_FSPath(item))) return own(PyUnicode_FromFormat("source %R", path.get()));
    PyErr_Clear();
    return own(PyUnicode_FromFormat("item %R", item));
}

// The first line of str(error).
Ref first_line(PyObject* error) {
    Ref text = str_of(error);
    const Py_ssize_t end = PyUnicode_FindChar(text, '\n', 0, PyUnicode_GET_LENGTH(text.get()), 1);
    if (end == -2) throw_python_error();
    if (end == -1) return text;
    return own(PyUnicode_Substring(text, 0, end));
}

// The collected outcomes in the order of the work items, then in the order
// the tasks started (items that are not found in `items`, or several tasks
// of one item). Items are matched by identity: the runner hands the task
// the very objects it was given.
std::vector<PyObject*> in_item_order(PyObject* collected, PyObject* items) {
    struct Entry {
        Py_ssize_t position;
        Py_ssize_t sequence;
        PyObject* outcome;
    };
    PyObject* const* item_array = nullptr;
    Py_ssize_t n_items = 0;
    if (PyList_Check(items) || PyTuple_Check(items)) {
        item_array = PySequence_Fast_ITEMS(items);
        n_items = PySequence_Fast_GET_SIZE(items);
    }
    std::vector<Entry> entries;
    const Py_ssize_t n = PyList_GET_SIZE(collected);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* outcome = PyList_GET_ITEM(collected, i);
        PyObject* item = PyTuple_GET_ITEM(outcome, item_field);
        const Py_ssize_t found = std::find(item_array, item_array + n_items, item) - item_array;
        entries.push_back({found, PyLong_AsSsize_t(PyTuple_GET_ITEM(outcome, sequence_field)), outcome});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.position != b.position ? a.position < b.position : a.sequence < b.sequence;
    });
    std::vector<PyObject*> ordered;
    for (const Entry& entry : entries) ordered.push_back(entry.outcome);
    return ordered;
}

// warnings.warn(f"{label}: {text}", RuntimeWarning) for each warning, at
// the line of the Python code that called the method (the method has no
// frame of its own).
void issue_warnings(const std::vector<PyObject*>& outcomes) {
    for (PyObject* outcome : outcomes) {
        PyObject* label = PyTuple_GET_ITEM(outcome, label_field);
        PyObject* warnings = PyTuple_GET_ITEM(outcome, warnings_field);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(warnings); ++i) {
            check(PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "%U: %U", label, PyList_GET_ITEM(warnings, i)));
        }
    }
}

// The warnings of the calling thread's own GDAL work (opening a source,
// listing it), as GDAL gave them: they belong to no one layer.
void issue_caller_warnings(PyObject* texts) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(texts); ++i) {
        check(PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "%U", PyList_GET_ITEM(texts, i)));
    }
}

// One note on `raised` naming every other task that failed, with the first
// line of its message; nothing when it was the only one.
void note_other_failures(PyObject* raised, const std::vector<PyObject*>& outcomes) {
    Ref lines = own(PyList_New(0));
    check(PyList_Append(lines, own(PyUnicode_FromString("Other tasks failed as well:"))));
    for (PyObject* outcome : outcomes) {
        PyObject* error = PyTuple_GET_ITEM(outcome, error_field);
        if (error == Py_None || error == raised) continue;
        Ref type_name = own(PyType_GetName(Py_TYPE(error)));
        check(PyList_Append(lines, own(PyUnicode_FromFormat("  %U: %U: %U", PyTuple_GET_ITEM(outcome, label_field),
                                                            type_name.get(), first_line(error).get()))));
    }
    if (PyList_GET_SIZE(lines.get()) == 1) return;
    Ref note = own(PyUnicode_Join(n_newline, lines));
    call_method(raised, names::add_note, note);
}

}  // namespace

GdalWarnings::GdalWarnings(const Function& fn)
    : texts_(own(PyList_New(0))),
      handler_(fn, own(PyCFunction_New(&collect_warning_def, texts_)), PushedErrorHandler::Debug::passed_on) {}

Ref GdalWarnings::pop() {
    handler_.pop();
    return Ref::borrow(texts_.get());
}

namespace {

// Whether `frame` runs code of GDAL's Python bindings (a module of the
// package osgeo).
bool in_gdal_bindings(PyFrameObject* frame) {
    Ref globals = Ref::steal(PyFrame_GetGlobals(frame));
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(globals, "__name__", &found) < 0) throw_python_error();
    Ref name = Ref::steal(found);
    if (!name || !PyUnicode_Check(name.get())) return false;
    const char* text = PyUnicode_AsUTF8(name);
    if (text == nullptr) throw_python_error();
    const std::string_view module{text};
    return module == "osgeo" || module.starts_with("osgeo.");
}

void cut_traceback_before_gdal_frames(PyObject* error) {
    Ref traceback = Ref::steal(PyException_GetTraceback(error));
    if (!traceback) return;
    auto* entry = reinterpret_cast<PyTracebackObject*>(traceback.get());
    if (in_gdal_bindings(entry->tb_frame)) {
        check(PyException_SetTraceback(error, Py_None));
        return;
    }
    for (; entry->tb_next != nullptr; entry = entry->tb_next) {
        if (in_gdal_bindings(entry->tb_next->tb_frame)) {
            check(PyObject_SetAttrString(reinterpret_cast<PyObject*>(entry), "tb_next", Py_None));
            return;
        }
    }
}

}  // namespace

void release_gdal_frames(PyObject* error) noexcept {
    // The exceptions it was raised from (a few at most) carry frames as well.
    PyObject* saved = PyErr_GetRaisedException();
    Ref current = Ref::borrow(error);
    for (int depth = 0; current && depth < 8; ++depth) {
        try {
            cut_traceback_before_gdal_frames(current);
        } catch (const PythonError&) {
            // The traceback stays whole: the failure is still reported.
        }
        Ref cause = Ref::steal(PyException_GetCause(current));
        current = cause ? std::move(cause) : Ref::steal(PyException_GetContext(current));
    }
    PyErr_Clear();
    PyErr_SetRaisedException(saved);
}

CallReports::CallReports(const Function& fn) : slot_(own(PyList_New(1))), caller_(fn) {
    PyList_SET_ITEM(slot_.get(), 0, own(PyList_New(0)).release());
}

CallReports::~CallReports() {
    PyList_SetItem(slot_, 0, Py_NewRef(Py_None));
    if (!caller_warnings_) {
        try {
            issue_caller_warnings(caller_.pop());
        } catch (const PythonError&) {
            // A warning made an error: the call's own failure is what the caller sees.
        }
    }
}

void CallReports::run(PyObject* self, PyObject* items, PyObject* worker) {
    caller_warnings_ = caller_.pop();
    PyObject* result = PyObject_CallMethodObjArgs(self, names::run_parallel, items, worker, nullptr);
    PyObject* collected = PyList_GET_ITEM(slot_.get(), 0);
    if (result != nullptr) {
        Py_DECREF(result);
        issue_caller_warnings(caller_warnings_);
        issue_warnings(in_item_order(collected, items));
        return;
    }
    PythonError raised;
    if (!raised.matches(PyExc_Exception)) throw raised;
    try {
        const std::vector<PyObject*> outcomes = in_item_order(collected, items);
        note_other_failures(raised.value(), outcomes);
        issue_caller_warnings(caller_warnings_);
        issue_warnings(outcomes);
    } catch (const PythonError&) {
        // A note or a warning that failed: the task failure is what the caller sees.
    }
    throw raised;
}

TaskReport::TaskReport(const Function& fn, PyObject* collector, PyObject* item)
    : slot_(collector),
      item_(Ref::borrow(item)),
      sequence_(next_sequence++),
      warnings_(fn),
      outer_(current_task) {
    current_task = this;
}

TaskReport::~TaskReport() {
    current_task = outer_;
    try {
        Ref texts = warnings_.pop();
        const bool failed = static_cast<bool>(failure_);
        PyObject* collected = PyList_GET_ITEM(slot_, 0);
        if (collected != Py_None && (failed || PyList_GET_SIZE(texts.get()) != 0)) {
            Ref outcome = own(PyTuple_New(outcome_fields));
            PyTuple_SET_ITEM(outcome.get(), item_field, item_.release());
            PyTuple_SET_ITEM(outcome.get(), sequence_field, own(PyLong_FromSsize_t(sequence_)).release());
            PyTuple_SET_ITEM(outcome.get(), label_field,
                             task_label(layer_.get(), PyTuple_GET_ITEM(outcome.get(), item_field)).release());
            PyTuple_SET_ITEM(outcome.get(), warnings_field, texts.release());
            PyTuple_SET_ITEM(outcome.get(), error_field, Py_NewRef(failed ? failure_.get() : Py_None));
            check(PyList_Append(collected, outcome));
        }
    } catch (PythonError& error) {
        error.restore();
        PyErr_WriteUnraisable(nullptr);
    }
}

void TaskReport::name_layer(PyObject* layer_name) {
    if (current_task != nullptr) current_task->layer_ = Ref::borrow(layer_name);
}

}  // namespace vexmora
