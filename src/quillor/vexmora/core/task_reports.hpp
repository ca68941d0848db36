// What the tasks of one call have to tell besides their own failure: the
// warnings GDAL reported while they ran, and which of them failed.
//
// A task records its outcome in a collector that its task function carries
// as its last captured value; the calling method reads the collector once
// the runner has returned or raised. Nothing depends on the runner being
// the package's own: `_run_parallel` may be replaced by any callable that
// calls the task function once per item, on any thread.
#pragma once

#include "function.hpp"

namespace vexmora {

// The calling thread's side, one per call.
class CallReports {
public:
    CallReports();
    // Tasks that still run after the call (a runner that keeps the task
    // function) record nothing.
    ~CallReports();
    CallReports(const CallReports&) = delete;
    CallReports& operator=(const CallReports&) = delete;

    // A nested task function over `closure` with the collector appended to
    // it as its last captured value (read by TaskReport).
    Ref task_function(const Function& parent, const FunctionSpec& spec, PyObject* qualname, Ref closure) const;

    // self._run_parallel(items, worker), then every task's GDAL warnings
    // issued as RuntimeWarning on this thread, in the order of `items`
    // (GDAL's order within a task), each naming its layer. When the runner
    // raises an Exception, it is raised unchanged but for a note naming
    // every other task that failed, and the warnings are issued before it:
    // a warning that a filter turns into an error is then dropped, the task
    // failure being what the caller has to see. A BaseException that is not
    // an Exception (KeyboardInterrupt) leaves as it came, with nothing issued.
    void run(PyObject* self, PyObject* items, PyObject* worker) const;

private:
    // [outcomes] while the call runs, [None] after it; outcomes is a list of
    // (item, sequence, label, warnings, error).
    Ref slot_;
};

// The task's side: held for the whole task body. Collects GDAL's warnings on
// this thread (debug messages are left where GDAL sends them, so that
// CPL_DEBUG keeps working) and, at the end of the task, records them and the
// task's failure, if it fails, in the collector of `task`.
class TaskReport {
public:
    TaskReport(const Function& task, PyObject* item);
    ~TaskReport();
    TaskReport(const TaskReport&) = delete;
    TaskReport& operator=(const TaskReport&) = delete;

    // Names the layer that the task on this thread copies, for its warnings
    // and its failure; until then the task is named by its item.
    static void name_layer(PyObject* layer_name);

private:
    PyObject* slot_;  // borrowed from the task function
    Ref item_;
    Ref layer_;
    Ref gdal_;
    Ref messages_;
    Py_ssize_t sequence_;
    TaskReport* outer_;
};

}  // namespace vexmora
