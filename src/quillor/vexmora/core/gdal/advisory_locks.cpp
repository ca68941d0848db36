/*
 * Runs each lock operation as a one-row SELECT in the dataset's own session and reads back an
 * integer. Taking a lock repeats the try until that integer is nonzero. HeldAdvisoryLock keeps a
 * reference to the dataset, because a session lock can be released only from the session that
 * holds it.
 */
#include "advisory_locks.hpp"

#include "../binding/call.hpp"
#include "../binding/signal_waits.hpp"
#include "sql_result.hpp"

#include <chrono>

namespace vexmora {
namespace {

const Name n_GetFieldAsInteger{"GetFieldAsInteger"};

// The first column of the first row of `sql`'s result, as an integer.
long query_integer(PyObject* ds, PyObject* sql) {
    SqlResult result(ds, sql);
    Ref row = result.next_row();
    if (row.get() == Py_None) {
        PyErr_SetString(PyExc_RuntimeError, "PostgreSQL returned no row for a lock query");
        throw_python_error();
    }
    const long value = PyLong_AsLong(call_method(row, n_GetFieldAsInteger, own(PyLong_FromLong(0))));
    // -1 can also be a real value, so the pending Python error decides.
    if (value == -1 && PyErr_Occurred()) throw_python_error();
    result.release();
    return value;
}

// "SELECT <function>[_shared](space, key)".
Ref lock_statement(const char* function, AdvisoryLock lock) {
    // With space 5 and key 7, an exclusive try reads "SELECT pg_try_advisory_lock(5, 7)"; release
    // must pass the same sharing, since PostgreSQL unlocks shared locks through a separate
    // function.
    const char* suffix = lock.sharing == AdvisoryLock::Sharing::shared ? "_shared" : "";
    return own(PyUnicode_FromFormat("SELECT %s%s(%d, %d)", function, suffix, static_cast<int>(lock.space),
                                    static_cast<int>(lock.key)));
}

}  // namespace

void take_advisory_lock(PyObject* ds, AdvisoryLock lock) {
    using std::chrono::milliseconds;
    Ref try_lock = lock_statement("pg_try_advisory_lock", lock);
    poll_answering_signals([&] { return query_integer(ds, try_lock) != 0; }, milliseconds(1), milliseconds(20));
}

void release_advisory_lock(PyObject* ds, AdvisoryLock lock) {
    query_integer(ds, lock_statement("pg_advisory_unlock", lock));
}

HeldAdvisoryLock::HeldAdvisoryLock(PyObject* ds, AdvisoryLock lock) : ds_(Ref::borrow(ds)), lock_(lock) {
    // If this throws, the destructor does not run, so no unlock is sent.
    take_advisory_lock(ds_, lock_);
}

HeldAdvisoryLock::~HeldAdvisoryLock() {
    try {
        release_advisory_lock(ds_, lock_);
    } catch (const PythonError&) {
        // The lock goes with the session.
    }
}

}  // namespace vexmora
