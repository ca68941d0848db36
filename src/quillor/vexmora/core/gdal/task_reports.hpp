// What a call has to tell besides its own result: the warnings GDAL reported
// while it ran, which of its tasks failed and, when it was interrupted,
// which layers were copied, stopped and never started.
//
// A task records its outcome in the call's collector, which its task function
// captures as a named member (`reports`); the calling method reads it once
// the runner has returned or raised. Nothing depends on the runner being
// the package's own: `_run_parallel` may be replaced by any callable that
// calls the task function once per item, on any thread. A runner that is
// interrupted should leave without waiting for its running tasks, as the
// package's own does: the call stops them (task_stop.hpp). One that waits
// for them first is stopped only once it has returned.
#pragma once

#include "../binding/closure.hpp"
#include "../binding/function.hpp"
#include "../binding/task_stop.hpp"
#include "error_handlers.hpp"

#include <optional>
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

// What a task that ran leaves for its call to report.
struct TaskOutcome {
    enum class End { copied, failed, stopped };
    Ref item;             // the work item it was given
    Py_ssize_t sequence;  // its start among all tasks of the process
    Ref label;            // what it is named after: "layer 'roads'", "source '/data/roads.shp'"
    Ref warnings;         // GDAL's warnings on its thread, a list of texts
    Ref error;            // its failure, or null
    End end;
};

// The outcomes that a call's tasks record, kept in a capsule (the collector)
// that the call and its task functions hold, with the call's stop. Touched
// with the interpreter lock held, but for the stop flag.
struct TaskOutcomes {
    bool open = true;  // false once the call has taken them
    std::vector<TaskOutcome> recorded;
    Ref stop = new_stop_flag();  // set when the call is interrupted
    Py_ssize_t running = 0;      // tasks between their start and their end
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
    // dropped, the task failure being what the caller has to see.
    //
    // A BaseException that is not an Exception (KeyboardInterrupt) is an
    // interrupt: the call's tasks are asked to stop, tasks that start from
    // then on do nothing, and the running ones are waited for (they stop at
    // their next progress report or wait, and finish their cleanup). Then
    // the interrupt leaves, the same object, with a note naming the layers
    // copied, stopped and never started (and any that failed), and nothing
    // issued. Signals during that wait are answered but do not end it: a
    // further KeyboardInterrupt is dropped; any other exception that a
    // signal handler raises leaves after it, the interrupt as its context.
    void run(PyObject* self, PyObject* items, PyObject* worker);

private:
    // Takes the recorded outcomes; tasks that end later record nothing.
    std::vector<TaskOutcome> take_outcomes() noexcept;
    // Sets the stop and waits until no task runs; what a signal handler
    // raised meanwhile (not a KeyboardInterrupt), if anything.
    std::optional<PythonError> stop_tasks();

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
// records them and how the task ended in `collector` (CallReports::collector,
// as the task function captured it). Installs the call's stop for this
// thread meanwhile (task_stop.hpp).
class TaskReport {
public:
    TaskReport(const Function& fn, PyObject* collector, PyObject* item);
    ~TaskReport();
    TaskReport(const TaskReport&) = delete;
    TaskReport& operator=(const TaskReport&) = delete;

    // body(), unless the call is stopping: the task then does nothing and
    // counts as never started. A failure of body (an Exception) is kept for
    // the record and passed on. A task that the stop reached (a wait that
    // raised it, a translation that its progress callback ended, which GDAL
    // reports as failed) or that ended with another BaseException is
    // stopped, no failure: it raises KeyboardInterrupt, whatever GDAL
    // raised.
    template <class Body>
    Ref run(Body&& body) {
        if (stop_flag_of(outcomes_.stop).load(std::memory_order_relaxed)) {
            started_ = false;
            return Ref::borrow(Py_None);
        }
        try {
            return body();
        } catch (const PythonError& error) {
            const bool failed = error.matches(PyExc_Exception);
            if (failed) release_gdal_frames(error.value());
            if (failed && !stop_.delivered()) {
                failure_ = Ref::borrow(error.value());
                throw;
            }
            stopped_ = true;
            if (!failed) throw;
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            throw_python_error();
        }
    }

    // Names the layer that the task on this thread copies, for its warnings
    // and its failure; until then the task is named by its item.
    static void name_layer(PyObject* layer_name);

private:
    TaskOutcomes& outcomes_;  // the collector's, which the task function holds
    TaskStop stop_;
    Ref item_;
    Ref layer_;
    Ref failure_;
    bool started_ = true;
    bool stopped_ = false;
    Py_ssize_t sequence_;
    GdalWarnings warnings_;
    TaskReport* outer_;
};

}  // namespace vexmora
