/*
 * Runs a statement in the constructor and keeps its result set until release() or the destructor
 * hands it back; None in result_ means nothing is left to release, and next_row() then reports the
 * end.
 */
#include "sql_result.hpp"

#include "../binding/call.hpp"

namespace vexmora {
namespace {
const Name n_ExecuteSQL{"ExecuteSQL"};
const Name n_ReleaseResultSet{"ReleaseResultSet"};
const Name n_GetNextFeature{"GetNextFeature"};
}  // namespace

SqlResult::SqlResult(PyObject* ds, PyObject* sql)
    : ds_(Ref::borrow(ds)), result_(call_method(ds, n_ExecuteSQL, sql)) {}

SqlResult::~SqlResult() {
    if (result_.get() == Py_None) return;
    PyObject* released = PyObject_CallMethodOneArg(ds_, n_ReleaseResultSet, result_);
    if (released == nullptr) PyErr_Clear();  // the statement's own outcome is what counts
    Py_XDECREF(released);
}

Ref SqlResult::next_row() const {
    if (result_.get() == Py_None) return Ref::borrow(Py_None);
    return call_method(result_, n_GetNextFeature);
}

void SqlResult::release() {
    if (result_.get() == Py_None) return;
    // The member becomes None before the call, so if the release raises, the destructor does not
    // release the same set again.
    Ref result = std::exchange(result_, Ref::borrow(Py_None));
    call_method(ds_, n_ReleaseResultSet, result);
}

void execute_sql(PyObject* ds, PyObject* sql) { SqlResult(ds, sql).release(); }

}  // namespace vexmora
