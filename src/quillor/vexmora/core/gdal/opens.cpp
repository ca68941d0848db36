#include "opens.hpp"

#include "names.hpp"

#include <array>

namespace vexmora {

Ref ogr_open(const Function& fn, PyObject* target, const char* failure) {
    Ref ds = call_method(fn.global(names::ogr), names::Open, target);
    if (ds.get() == Py_None) {
        PyErr_Format(PyExc_RuntimeError, failure, target);
        throw_python_error();
    }
    return ds;
}

namespace {

// No one can create a table in pg_catalog (PostgreSQL refuses DDL on system
// catalogs), so the listed table never exists; GDAL does not query a listed
// table before it is used.
const Name n_no_tables{"TABLES=pg_catalog.quillor_vexmora_no_table"};

// gdal.OpenEx(connection, update, PostgreSQL only, open_options=options).
Ref open_postgres(const Function& fn, PyObject* connection, PyObject* options) {
    static const Name n_OpenEx{"OpenEx"};
    static const Name n_allowed_drivers{"allowed_drivers"};
    static const Name n_open_options{"open_options"};
    static const KeywordNames kw_open{n_allowed_drivers, n_open_options};
    constexpr long of_update_vector = 0x01 | 0x04;  // GDAL_OF_UPDATE | GDAL_OF_VECTOR
    Ref flags = own(PyLong_FromLong(of_update_vector));
    Ref drivers = list_of(names::PostgreSQL);
    return call_kw(getattr(fn.global(names::gdal), n_OpenEx), 2,
                   std::array<PyObject*, 4>{connection, flags, drivers, options}, kw_open);
}

}  // namespace

Ref open_postgres_for_update(const Function& fn, PyObject* connection) {
    return open_postgres(fn, connection, list_of(n_no_tables));
}

Ref open_postgres_for_load(const Function& fn, PyObject* connection) {
    static const Name n_begin{"PRELUDE_STATEMENTS=BEGIN"};
    static const Name n_commit{"CLOSING_STATEMENTS=COMMIT"};
    Ref options = own(PyList_New(3));
    PyList_SET_ITEM(options.get(), 0, Py_NewRef(n_no_tables.get()));
    PyList_SET_ITEM(options.get(), 1, Py_NewRef(n_begin.get()));
    PyList_SET_ITEM(options.get(), 2, Py_NewRef(n_commit.get()));
    return open_postgres(fn, connection, options);
}

}  // namespace vexmora
