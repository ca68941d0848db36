// A statement run on an open GDAL dataset (dataset.ExecuteSQL), and the
// result set that GDAL hands back for it, released on every path.
#pragma once

#include "../binding/function.hpp"

namespace vexmora {

class SqlResult {
public:
    SqlResult(PyObject* ds, PyObject* sql);
    // Releases a result set still held: on an error path, with that error put
    // aside; a failure of the release then gives way to it.
    ~SqlResult();
    SqlResult(const SqlResult&) = delete;
    SqlResult& operator=(const SqlResult&) = delete;

    // Whether the statement gave a result set (a SELECT does; SET does not).
    explicit operator bool() const { return result_.get() != Py_None; }
    // The next row as GDAL's feature, or None after the last one.
    Ref next_row() const;
    // Releases the result set now; a failure raises.
    void release();

private:
    Ref ds_;
    Ref result_;
};

// Runs a statement whose result is not read.
void execute_sql(PyObject* ds, PyObject* sql);

}  // namespace vexmora
