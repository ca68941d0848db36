// One task per item on a thread pool made for this one call.
//
// Mirrors `with ThreadPoolExecutor(max_workers=VEXMORA_THREADS) as exe:`
// around "submit every item, then collect in completion order": the pool's
// exit waits for every submitted task, on success and on a task failure
// alike, and the first collected failure leaves unchanged. An interrupt (a
// BaseException that is not an Exception, KeyboardInterrupt on the calling
// thread) instead cancels the tasks that have not started and leaves at
// once: the running ones are stopped and waited for by the call that runs
// them (task_reports.hpp), which knows how to stop them.
#include "parallel_runner.hpp"

#include "bodies.hpp"
#include "call.hpp"
#include "names.hpp"
#include "signal_waits.hpp"

namespace vexmora {
namespace {

const Name n_ThreadPoolExecutor{"ThreadPoolExecutor"};
const Name n_as_completed{"as_completed"};
const Name n_max_workers{"max_workers"};
const Name n_enter{"__enter__"};
const Name n_exit{"__exit__"};
const Name n_submit{"submit"};
const Name n_result{"result"};
const Name n_shutdown{"shutdown"};
const Name n_wait{"wait"};
const Name n_cancel_futures{"cancel_futures"};
const KeywordNames kw_max_workers{n_max_workers};
const KeywordNames kw_shutdown{n_wait, n_cancel_futures};

// Every item submitted, then every future's result in completion order.
void submit_and_collect(const Function& fn, PyObject* exe, PyObject* items, PyObject* func) {
    Ref futures = own(PyList_New(0));
    Ref submit = getattr(exe, n_submit);
    Ref iterator = own(PyObject_GetIter(items));
    while (Ref item = Ref::steal(PyIter_Next(iterator))) {
        check(PyList_Append(futures, call(submit, func, item)));
    }
    if (PyErr_Occurred()) throw_python_error();

    Ref as_completed = fn.global(n_as_completed);
    Ref done = own(PyObject_GetIter(call(as_completed, futures)));
    while (Ref future = Ref::steal(PyIter_Next(done))) call_method(future, n_result);
    if (PyErr_Occurred()) throw_python_error();
}

Ref run_parallel(Function& fn, Arg<"items"> items, Arg<"func"> func) {
    Ref pool_type = fn.global(n_ThreadPoolExecutor);
    Ref size = fn.global(names::VEXMORA_THREADS);
    Ref pool = call_kw(pool_type, 0, std::array<PyObject*, 1>{size}, kw_max_workers);

    PyObject* manager_type = reinterpret_cast<PyObject*>(Py_TYPE(pool.get()));
    Ref enter = getattr(manager_type, n_enter);
    Ref exit = getattr(manager_type, n_exit);
    Ref exe = call(enter, pool);
    try {
        submit_and_collect(fn, exe, items, func);
    } catch (const PythonError& error) {
        if (Ref interrupt = interrupt_behind(error.value())) {
            // exe.shutdown(wait=False, cancel_futures=True): queued tasks
            // never start, the pool's threads end once their task has. A
            // pool that cannot (one that stands in for the host's, or a
            // second interrupt meanwhile) leaves its queued tasks to start:
            // they find their call stopping and do nothing. The interrupt
            // is what leaves either way.
            try {
                call_kw(getattr(exe, n_shutdown), 0, std::array<PyObject*, 2>{Py_False, Py_True}, kw_shutdown);
            } catch (const PythonError&) {
            }
            if (interrupt.get() == error.value()) throw;
            PyErr_SetRaisedException(interrupt.release());
            throw_python_error();
        }
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error.value()));
        Ref traceback = Ref::steal(PyException_GetTraceback(error.value()));
        Ref suppress;
        try {
            suppress = call(exit, pool, type, error.value(), traceback ? traceback.get() : Py_None);
        } catch (const PythonError& exit_error) {
            // The exit failed: its error leaves, with the task failure as context.
            PyException_SetContext(exit_error.value(), Py_NewRef(error.value()));
            throw;
        }
        if (check(PyObject_IsTrue(suppress))) return Ref::borrow(Py_None);
        throw;
    }
    call(exit, pool, Py_None, Py_None, Py_None);
    return Ref::borrow(Py_None);
}

constexpr Param untyped_params[] = {{.name = "items"}, {.name = "func"}};
constexpr Param typed_params[] = {{.name = "items", .annotation = "Iterable[Any]"}, {.name = "func"}};

#define VEXMORA_RUN_PARALLEL_DOC                                                              \
    "Description : Execute item-wise work in a shared thread pool.\n"                       \
    "\n"                                                                                      \
    "A pool of VEXMORA_THREADS threads is made for this call and shared by its\n"            \
    "items; every item is submitted before any result is collected, and the\n"              \
    "call returns only when every task has ended. An interrupt\n"                            \
    "(KeyboardInterrupt) cancels the tasks not started and leaves at once.\n"               \
    "\n"                                                                                      \
    "Args:\n"                                                                                 \
    "    items (Iterable[Any]): Work items, one task each.\n"                                 \
    "    func (Callable[[Any], Any]): Task function called with one item; its\n"             \
    "        return value is ignored.\n"                                                      \
    "\n"                                                                                      \
    "Returns:\n"                                                                              \
    "    None\n"

const FunctionSpec geodatabase_spec{
    .name = "_run_parallel",
    .params = untyped_params,
    .return_annotation = nullptr,
    .doc = VEXMORA_RUN_PARALLEL_DOC
    "\n"
    "Raises:\n"
    "    Exception: The first worker exception surfaced by future.result() is\n"
    "        re-raised unchanged, after every task has ended.\n"
    "    KeyboardInterrupt: Raised on the calling thread; the tasks not started\n"
    "        are cancelled and the running ones are not waited for.\n",
    .body = body<run_parallel>(untyped_params),
};
const FunctionSpec file_store_spec{
    .name = "_run_parallel",
    .params = typed_params,
    .return_annotation = "None",
    .doc = VEXMORA_RUN_PARALLEL_DOC,
    .body = body<run_parallel>(typed_params),
};

}  // namespace

const FunctionSpec& run_parallel_spec(Flavour flavour) {
    return flavour == Flavour::geodatabase ? geodatabase_spec : file_store_spec;
}

}  // namespace vexmora
