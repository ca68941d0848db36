// What a call has to tell besides its own result: the warnings GDAL reported
// while it ran, and which of its tasks failed.
//
// A task records its outcome in the call's collector, which its task function
// captures as a named member (`reports`); the calling method reads it once
// the runner has returned or raised. Nothing depends on the runner being
// the package's own: `_run_parallel` may be replaced by any callable that
// calls the task function once per item, on any thread.
#pragma once

#include "../binding/closure.hpp"
#include "../binding/function.hpp"
#include "error_handlers.hpp"

#include <vector>

namespace vexmora {

// GDAL's warnings on this thread, from construction to pop(): a handler of
// this thread's own (GDAL keeps one stack per thread) keeps the text of
// every message from CE_Warning up. Debug messages are left where GDAL sends
// them, so that CPL_DEBUG keeps working.
class GdalWarnings {
public:
    explicit GdalWarnings(const Function& fn);

    // Removes the handler (the destructor does, if this is not called); the
    // texts collected, as a list.
    Ref pop();

private:
    Ref texts_;
    PushedErrorHandler handler_;
};

// What a task that warned or failed leaves for its call to report.
struct TaskOutcome {
    Ref item;             // the work item it was given
    Py_ssize_t sequence;  // its start among all tasks of the process
    Ref label;            // what it is named after: "layer 'roads'", "source '/data/roads.shp'"
    Ref warnings;         // GDAL's warnings on its thread, a list of texts
    Ref error;            // its failure, or null
};

// The outcomes that a call's tasks record, kept in a capsule (the collector)
// that the call and its task functions hold. Touched with the interpreter
// lock held.
struct TaskOutcomes {
    bool open = true;  // false once the call has taken them
    std::vector<TaskOutcome> recorded;
};

// The calling thread's side, one per call, made before the call does any
// GDAL work of its own.
class CallReports {
public:
    explicit CallReports(const Function& fn);
    // A call that fails before its tasks run issues the warnings of its own
    // GDAL work here. Tasks that still run after the call (a runner that
    // keeps the task function) record nothing.
    ~CallReports();
    CallReports(const CallReports&) = delete;
    CallReports& operator=(const CallReports&) = delete;

    // The collector that the call's task functions capture, for TaskReport.
    PyObject* collector() const noexcept { return collector_.get(); }

    // self._run_parallel(items, worker), then GDAL's warnings issued as
    // RuntimeWarning on this thread: those of the calling thread's own GDAL
    // work, then every task's, in the order of `items` (GDAL's order within
    // a task), each naming its layer. When the runner raises an Exception,
    // it is raised unchanged but for a note naming every other task that
    // failed, each on one line with its cause, and the warnings are issued
    // before it: a warning that a filter turns into an error is then
    // dropped, the task failure being what the caller has to see. A
    // BaseException that is not an Exception (KeyboardInterrupt) leaves as
    // it came, with nothing issued.
    void run(PyObject* self, PyObject* items, PyObject* worker);

private:
    // Takes the recorded outcomes; tasks that end later record nothing.
    std::vector<TaskOutcome> take_outcomes() noexcept;

    Ref collector_;  // a capsule of TaskOutcomes
    GdalWarnings caller_;
    Ref caller_warnings_;  // popped from caller_ when the tasks start
};

// Cuts the traceback of a task failure (and of the exceptions it came from)
// before the first frame of GDAL's Python bindings: those frames hold what
// the translation was given, a source dataset with its open database
// session among them, for as long as the exception is kept.
void release_gdal_frames(PyObject* error) noexcept;

// The task's side: held for the whole task body, which runs through run().
// Collects GDAL's warnings on this thread and, at the end of the task,
// records them and the task's failure, if it fails, in `collector`
// (CallReports::collector, as the task function captured it).
class TaskReport {
public:
    TaskReport(const Function& fn, PyObject* collector, PyObject* item);
    ~TaskReport();
    TaskReport(const TaskReport&) = delete;
    TaskReport& operator=(const TaskReport&) = delete;

    // body(), its failure (an Exception; a KeyboardInterrupt is no task
    // failure) kept for the record and passed on.
    template <class Body>
    Ref run(Body&& body) {
        try {
            return body();
        } catch (const PythonError& error) {
            if (error.matches(PyExc_Exception)) {
                release_gdal_frames(error.value());
                failure_ = Ref::borrow(error.value());
            }
            throw;
        }
    }

    // Names the layer that the task on this thread copies, for its warnings
    // and its failure; until then the task is named by its item.
    static void name_layer(PyObject* layer_name);

private:
    TaskOutcomes& outcomes_;  // the collector's, which the task function holds
    Ref item_;
    Ref layer_;
    Ref failure_;
    Py_ssize_t sequence_;
    GdalWarnings warnings_;
    TaskReport* outer_;
};

}  // namespace vexmora
