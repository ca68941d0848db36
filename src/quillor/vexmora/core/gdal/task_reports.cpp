#include "task_reports.hpp"

#include "../binding/call.hpp"
#include "../binding/capsule.hpp"
#include "../binding/signal_waits.hpp"
#include "names.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vexmora {
namespace {

const Name n_newline{"\n"};
constexpr long ce_warning = 2;  // GDAL's CE_Warning; below it CE_None and CE_Debug

constexpr const char* collector_name = "quillor.vexmora.task_outcomes";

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

// str(error) on one line, told by its cause. GDAL raises its last message
// first and each earlier one after "\nMay be caused by: ", and a failed
// translation's last message is its stop ("Terminating translation
// prematurely after failed\ntranslation of layer ..."), which says only that
// it failed: the causes are what follows ("Unable to write feature 7563 from
// layer parcels.", then the writer's own reason), so the stop is left out
// when a cause follows. Line breaks within a message become spaces.
Ref cause_line(PyObject* error) {
    static const Name caused_by{"\nMay be caused by: "};
    static const Name stop{"Terminating translation prematurely"};
    static const Name joined_by{" May be caused by: "};
    static const Name space{" "};
    Ref parts = own(PyUnicode_Split(str_of(error), caused_by, -1));
    if (PyList_GET_SIZE(parts.get()) > 1) {
        const Py_ssize_t starts = PyUnicode_Tailmatch(PyList_GET_ITEM(parts.get(), 0), stop, 0, PY_SSIZE_T_MAX, -1);
        if (starts < 0) throw_python_error();
        if (starts == 1) check(PySequence_DelItem(parts, 0));
    }
    Ref text = own(PyUnicode_Join(joined_by, parts));
    Ref lines = own(PyUnicode_Splitlines(text, 0));
    return own(PyUnicode_Join(space, lines));
}

// The outcomes in the order of the work items, then in the order the tasks
// started (items that are not found in `items`, or several tasks of one
// item). Items are matched by identity: the runner hands the task the very
// objects it was given.
std::vector<const TaskOutcome*> in_item_order(const std::vector<TaskOutcome>& outcomes, PyObject* items) {
    struct Entry {
        Py_ssize_t position;
        const TaskOutcome* outcome;
    };
    std::unordered_map<PyObject*, Py_ssize_t> positions;  // an item's first place in `items`
    Py_ssize_t n_items = 0;
    if (PyList_Check(items) || PyTuple_Check(items)) {
        PyObject* const* item_array = PySequence_Fast_ITEMS(items);
        n_items = PySequence_Fast_GET_SIZE(items);
        for (Py_ssize_t i = 0; i < n_items; ++i) positions.emplace(item_array[i], i);
    }
    std::vector<Entry> entries;
    for (const TaskOutcome& outcome : outcomes) {
        const auto found = positions.find(outcome.item.get());
        entries.push_back({found == positions.end() ? n_items : found->second, &outcome});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.position != b.position ? a.position < b.position : a.outcome->sequence < b.outcome->sequence;
    });
    std::vector<const TaskOutcome*> ordered;
    for (const Entry& entry : entries) ordered.push_back(entry.outcome);
    return ordered;
}

// warnings.warn(f"{label}: {text}", RuntimeWarning) for each warning, at
// the line of the Python code that called the method (the method has no
// frame of its own).
void issue_warnings(const std::vector<const TaskOutcome*>& outcomes) {
    for (const TaskOutcome* outcome : outcomes) {
        PyObject* warnings = outcome->warnings.get();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(warnings); ++i) {
            check(PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "%U: %U", outcome->label.get(),
                                   PyList_GET_ITEM(warnings, i)));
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

// One note on `raised` naming every other task that failed, a line each with
// the cause of its failure; nothing when it was the only one.
void note_other_failures(PyObject* raised, const std::vector<const TaskOutcome*>& outcomes) {
    Ref lines = own(PyList_New(0));
    check(PyList_Append(lines, own(PyUnicode_FromString("Other tasks failed as well:"))));
    for (const TaskOutcome* outcome : outcomes) {
        PyObject* error = outcome->error.get();
        if (error == nullptr || error == raised) continue;
        Ref type_name = own(PyType_GetName(Py_TYPE(error)));
        check(PyList_Append(lines, own(PyUnicode_FromFormat("  %U: %U: %U", outcome->label.get(), type_name.get(),
                                                            cause_line(error).get()))));
    }
    if (PyList_GET_SIZE(lines.get()) == 1) return;
    Ref note = own(PyUnicode_Join(n_newline, lines));
    call_method(raised, names::add_note, note);
}

// "layer 'a', layer 'b'", or "none".
Ref joined_labels(const std::vector<PyObject*>& labels) {
    if (labels.empty()) return new_str("none");
    Ref list = own(PyList_New(0));
    for (PyObject* label : labels) check(PyList_Append(list, label));
    Ref separator = new_str(", ");
    return own(PyUnicode_Join(separator, list));
}

// The note on an interrupt: the layers copied, stopped and never started,
// in the order of `items`, and those that failed, each with its cause.
// Started tasks are matched to the work items by identity, one per item, in
// the order they started; tasks of items not in `items` follow.
void note_stop(PyObject* raised, const std::vector<TaskOutcome>& outcomes, PyObject* items) {
    std::unordered_map<PyObject*, std::vector<const TaskOutcome*>> by_item;  // latest start first
    for (auto it = outcomes.rbegin(); it != outcomes.rend(); ++it) by_item[it->item.get()].push_back(&*it);
    std::vector<const TaskOutcome*> ended;
    std::vector<Ref> unstarted;
    if (PyList_Check(items) || PyTuple_Check(items)) {
        PyObject* const* item_array = PySequence_Fast_ITEMS(items);
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items); ++i) {
            std::vector<const TaskOutcome*>& started = by_item[item_array[i]];
            if (started.empty()) {
                unstarted.push_back(task_label(nullptr, item_array[i]));
            } else {
                ended.push_back(started.back());
                started.pop_back();
            }
        }
    }
    const std::unordered_set<const TaskOutcome*> matched(ended.begin(), ended.end());
    for (const TaskOutcome& outcome : outcomes) {
        if (!matched.contains(&outcome)) ended.push_back(&outcome);
    }
    std::vector<PyObject*> copied, stopped, never_started;
    Ref failures = own(PyList_New(0));
    for (const TaskOutcome* outcome : ended) {
        switch (outcome->end) {
            case TaskOutcome::End::copied: copied.push_back(outcome->label); break;
            case TaskOutcome::End::stopped: stopped.push_back(outcome->label); break;
            case TaskOutcome::End::failed: {
                Ref type_name = own(PyType_GetName(Py_TYPE(outcome->error.get())));
                check(PyList_Append(failures, own(PyUnicode_FromFormat("  failed: %U: %U: %U", outcome->label.get(),
                                                                       type_name.get(),
                                                                       cause_line(outcome->error).get()))));
                break;
            }
        }
    }
    for (const Ref& label : unstarted) never_started.push_back(label);
    Ref note = own(PyUnicode_FromFormat(
        "Interrupted: the tasks not yet started were not run and the running ones were stopped (a task failure, "
        "unlike an interrupt, lets every other task run to its end).\n  copied: %U\n  stopped: %U\n  never "
        "started: %U",
        joined_labels(copied).get(), joined_labels(stopped).get(), joined_labels(never_started).get()));
    if (PyList_GET_SIZE(failures.get()) != 0) {
        Ref lines = own(PyUnicode_Join(n_newline, failures));
        note = own(PyUnicode_FromFormat("%U\n%U", note.get(), lines.get()));
    }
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

CallReports::CallReports(const Function& fn)
    : collector_(make_capsule<TaskOutcomes>(collector_name)), caller_(fn) {}

CallReports::~CallReports() {
    take_outcomes();
    if (!caller_warnings_) {
        try {
            issue_caller_warnings(caller_.pop());
        } catch (const PythonError&) {
            // A warning made an error: the call's own failure is what the caller sees.
        }
    }
}

std::vector<TaskOutcome> CallReports::take_outcomes() noexcept {
    TaskOutcomes& outcomes = capsule_object<TaskOutcomes>(collector_, collector_name);
    outcomes.open = false;
    return std::exchange(outcomes.recorded, {});
}

std::optional<PythonError> CallReports::stop_tasks() {
    TaskOutcomes& outcomes = capsule_object<TaskOutcomes>(collector_, collector_name);
    stop_flag_of(outcomes.stop).store(true, std::memory_order_relaxed);
    std::optional<PythonError> raised;
    while (outcomes.running > 0) {
        // The tasks need the interpreter lock to end.
        without_interpreter_lock([] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
        if (PyErr_CheckSignals() < 0) {
            PythonError signalled;
            if (!signalled.matches(PyExc_KeyboardInterrupt) && !raised) raised.emplace(std::move(signalled));
        }
    }
    return raised;
}

void CallReports::run(PyObject* self, PyObject* items, PyObject* worker) {
    caller_warnings_ = caller_.pop();
    PyObject* result = PyObject_CallMethodObjArgs(self, names::run_parallel, items, worker, nullptr);
    std::optional<PythonError> raised;
    if (result == nullptr) raised.emplace();
    if (raised) {
        // An interrupt that a runner's own wait turned into another error
        // is the interrupt.
        if (Ref interrupt = interrupt_behind(raised->value()); interrupt && interrupt.get() != raised->value()) {
            raised.reset();
            PyErr_SetRaisedException(interrupt.release());
            raised.emplace();
        }
    }
    if (raised && !raised->matches(PyExc_Exception)) {
        std::optional<PythonError> signalled = stop_tasks();
        const std::vector<TaskOutcome> outcomes = take_outcomes();
        try {
            note_stop(raised->value(), outcomes, items);
        } catch (const PythonError&) {
            // A note that failed: the interrupt is what the caller sees.
        }
        if (signalled) {
            PyException_SetContext(signalled->value(), Py_NewRef(raised->value()));
            throw *signalled;
        }
        throw *raised;
    }
    // Taken at once: issuing a warning may run Python code, and with it
    // tasks that a runner left running.
    const std::vector<TaskOutcome> outcomes = take_outcomes();
    if (!raised) {
        Py_DECREF(result);
        issue_caller_warnings(caller_warnings_);
        issue_warnings(in_item_order(outcomes, items));
        return;
    }
    try {
        const std::vector<const TaskOutcome*> ordered = in_item_order(outcomes, items);
        note_other_failures(raised->value(), ordered);
        issue_caller_warnings(caller_warnings_);
        issue_warnings(ordered);
    } catch (const PythonError&) {
        // A note or a warning that failed: the task failure is what the caller sees.
    }
    throw *raised;
}

TaskReport::TaskReport(const Function& fn, PyObject* collector, PyObject* item)
    : outcomes_(capsule_object<TaskOutcomes>(collector, collector_name)),
      stop_(outcomes_.stop),
      item_(Ref::borrow(item)),
      sequence_(next_sequence++),
      warnings_(fn),
      outer_(current_task) {
    current_task = this;
    ++outcomes_.running;
}

TaskReport::~TaskReport() {
    current_task = outer_;
    try {
        Ref texts = warnings_.pop();
        if (outcomes_.open && started_) {
            Ref label = task_label(layer_.get(), item_.get());
            const TaskOutcome::End end = failure_   ? TaskOutcome::End::failed
                                         : stopped_ ? TaskOutcome::End::stopped
                                                    : TaskOutcome::End::copied;
            outcomes_.recorded.push_back({.item = std::move(item_),
                                          .sequence = sequence_,
                                          .label = std::move(label),
                                          .warnings = std::move(texts),
                                          .error = std::move(failure_),
                                          .end = end});
        }
    } catch (PythonError& error) {
        error.restore();
        PyErr_WriteUnraisable(nullptr);
    }
    --outcomes_.running;
}

void TaskReport::name_layer(PyObject* layer_name) {
    if (current_task != nullptr) current_task->layer_ = Ref::borrow(layer_name);
}

}  // namespace vexmora
