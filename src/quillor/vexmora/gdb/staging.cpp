#include "staging.hpp"

#include "../core/binding/call.hpp"
#include "../core/binding/signal_waits.hpp"
#include "../core/gdal/names.hpp"
#include "../core/gdal/sql_result.hpp"
#include "../core/gdal/translate_options.hpp"
#include "../core/gdal/translation.hpp"

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vexmora::gdb {
namespace {

const Name n_GetField{"GetField"};
const Name n_Memory{"Memory"};
const Name n_GetConfigOption{"GetConfigOption"};
const Name n_OGR_PG_CURSOR_PAGE{"OGR_PG_CURSOR_PAGE"};
// Rows that GDAL's PostgreSQL driver fetches at a time unless
// OGR_PG_CURSOR_PAGE says otherwise.
constexpr std::uint64_t default_cursor_rows = 500;
const KeywordNames kw_memory_copy{names::format, names::layers};

// Bytes a feature takes in the Memory driver per byte that its row takes in
// PostgreSQL, and per feature besides: measured on points, lines and
// polygons with seven attributes (2.0 to 3.4 times the table's size), and
// rounded up so that the estimate is above every one of them.
constexpr std::uint64_t bytes_per_table_byte = 2;
constexpr std::uint64_t bytes_per_feature = 256;
// A row takes at least this much of a table: the row count of a table that
// the server has no count of is taken as its size over it.
constexpr std::uint64_t smallest_row_bytes = 40;


// `text` as an SQL string literal: E'...' with quotes and backslashes
// doubled, which reads the same whatever standard_conforming_strings says.
Ref sql_literal(PyObject* text) {
    Ref backslash = own(PyUnicode_FromString("\\"));
    Ref two_backslashes = own(PyUnicode_FromString("\\\\"));
    Ref quote = own(PyUnicode_FromString("'"));
    Ref two_quotes = own(PyUnicode_FromString("''"));
    Ref escaped = own(PyUnicode_Replace(text, backslash, two_backslashes, -1));
    escaped = own(PyUnicode_Replace(escaped, quote, two_quotes, -1));
    return own(PyUnicode_FromFormat("E'%U'", escaped.get()));
}

std::uint64_t non_negative(PyObject* value) {
    const long long n = PyLong_AsLongLong(value);
    if (n == -1 && PyErr_Occurred()) throw_python_error();
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

// The relations that GDAL may read for `table`: the table of that name in
// the current schema and, for a name with a dot, the table after the first
// dot in the schema before it (GDAL splits a name there when such a schema
// exists).
Ref size_query(PyObject* table) {
    Ref whole = own(PyUnicode_FromFormat("pg_catalog.to_regclass(pg_catalog.quote_ident(%U))",
                                         sql_literal(table).get()));
    Ref candidates = Ref::borrow(whole.get());
    const Py_ssize_t n = PyUnicode_GET_LENGTH(table);
    const Py_ssize_t dot = PyUnicode_FindChar(table, '.', 0, n, 1);
    if (dot == -2) throw_python_error();
    if (dot != -1) {
        Ref schema = own(PyUnicode_Substring(table, 0, dot));
        Ref name = own(PyUnicode_Substring(table, dot + 1, n));
        candidates = own(PyUnicode_FromFormat(
            "%U, pg_catalog.to_regclass(pg_catalog.quote_ident(%U) || '.' || pg_catalog.quote_ident(%U))",
            whole.get(), sql_literal(schema).get(), sql_literal(name).get()));
    }
    // Every column named: GDAL makes a result's fields from the column
    // names, and of two columns named alike one reads as null. The last
    // two columns are the query of the relations' decompressed excess (see
    // excess_query), null for relations without text or binary columns, and
    // the relation's name when there is only one.
    return own(PyUnicode_FromFormat(
        "SELECT pg_catalog.bool_and(c.relkind IN ('r', 'm')) AS stageable, "
        "pg_catalog.max(pg_catalog.pg_table_size(c.oid))::bigint AS size, "
        "pg_catalog.max(GREATEST(c.reltuples::bigint, COALESCE(pg_catalog.pg_stat_get_live_tuples(c.oid), 0)))::bigint "
        "AS row_count, "
        "pg_catalog.string_agg((SELECT pg_catalog.format('SELECT %%s AS excess FROM %%s', "
        "pg_catalog.string_agg(pg_catalog.format("
        "'COALESCE(pg_catalog.sum(pg_catalog.octet_length(%%1$I)) - pg_catalog.sum(pg_catalog.pg_column_size(%%1$I)), 0)', "
        "a.attname), ' + '), c.oid::pg_catalog.regclass) "
        "FROM pg_catalog.pg_attribute a WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped "
        "AND a.atttypid IN ('pg_catalog.text'::pg_catalog.regtype, 'pg_catalog.varchar'::pg_catalog.regtype, "
        "'pg_catalog.bpchar'::pg_catalog.regtype, 'pg_catalog.bytea'::pg_catalog.regtype) "
        "HAVING pg_catalog.count(*) > 0), ' UNION ALL ') "
        "AS excess_query, "
        "CASE WHEN pg_catalog.count(*) = 1 THEN pg_catalog.min(c.oid::pg_catalog.regclass::pg_catalog.text) END "
        "AS relation FROM pg_catalog.pg_class c WHERE c.oid IN (%U)",
        candidates.get()));
}

// PostgreSQL stores long text and binary values compressed, so a table's
// size can be a small part of what its values take once read (rows of
// repetitive text: a thousandth). The excess of their read length over their
// stored size, summed over the text and binary columns: octet_length reads a
// compressed value's length from its header, without decompressing it, and
// the scan reads the table's own pages, not its out-of-line values.
std::uint64_t decompressed_excess(PyObject* src, PyObject* per_relation) {
    Ref query = own(PyUnicode_FromFormat("SELECT pg_catalog.max(excess)::bigint AS excess FROM (%U) AS e",
                                         per_relation));
    SqlResult result(src, query);
    std::uint64_t excess = 0;
    if (result) {
        Ref row = result.next_row();
        if (row.get() != Py_None) {
            Ref value = call_method(row, n_GetField, own(PyLong_FromLong(0)));
            if (value.get() != Py_None) excess = non_negative(value);
        }
    }
    result.release();
    return excess;
}

std::optional<StagedSize> estimate(PyObject* src, PyObject* table) {
    SqlResult result(src, size_query(table));
    if (!result) return std::nullopt;
    std::optional<StagedSize> bytes;
    Ref excess_query;
    Ref row = result.next_row();
    if (row.get() != Py_None) {
        Ref stageable = call_method(row, n_GetField, own(PyLong_FromLong(0)));
        if (stageable.get() != Py_None && check(PyObject_IsTrue(stageable))) {
            const std::uint64_t size = non_negative(call_method(row, n_GetField, own(PyLong_FromLong(1))));
            std::uint64_t rows = non_negative(call_method(row, n_GetField, own(PyLong_FromLong(2))));
            if (rows == 0) rows = size / smallest_row_bytes;
            bytes = StagedSize{.bytes = bytes_per_table_byte * size + bytes_per_feature * rows, .rows = rows};
            excess_query = call_method(row, n_GetField, own(PyLong_FromLong(3)));
            Ref relation = call_method(row, n_GetField, own(PyLong_FromLong(4)));
            if (PyUnicode_Check(relation.get())) bytes->relation = std::move(relation);
        }
    }
    result.release();
    if (bytes && PyUnicode_Check(excess_query.get())) {
        bytes->bytes += bytes_per_table_byte * decompressed_excess(src, excess_query);
    }
    return bytes;
}

}  // namespace

std::uint64_t cursor_rows(const Function& fn) {
    Ref text = call_method(fn.global(names::gdal), n_GetConfigOption, n_OGR_PG_CURSOR_PAGE);
    if (!PyUnicode_Check(text.get())) return default_cursor_rows;
    Ref number = Ref::steal(PyLong_FromUnicodeObject(text, 10));
    if (!number) {
        PyErr_Clear();  // GDAL reads text that is no number as its default too
        return default_cursor_rows;
    }
    const std::uint64_t rows = non_negative(number);
    return rows == 0 ? default_cursor_rows : rows;
}

std::uint64_t read_window(const StagedSize& size, std::uint64_t cursor_rows) {
    if (size.rows <= cursor_rows) return size.bytes;
    return size.bytes / size.rows * cursor_rows + size.bytes % size.rows * cursor_rows / size.rows + 1;
}

std::optional<StagedSize> staged_size(PyObject* src, PyObject* table) {
    if (!PyUnicode_Check(table)) return std::nullopt;
    // GDAL takes SQL text up to a NUL character.
    const Py_ssize_t nul = PyUnicode_FindChar(table, 0, 0, PyUnicode_GET_LENGTH(table), 1);
    if (nul == -2) throw_python_error();
    if (nul != -1) return std::nullopt;
    try {
        return estimate(src, table);
    } catch (const PythonError& error) {
        // Without an estimate the table is written directly, and that
        // translation reports what is wrong with the source.
        if (!error.matches(PyExc_Exception)) throw;
        return std::nullopt;
    }
}

Ref stage_table(const Function& fn, PyObject* src, PyObject* selection, PyObject* table) {
    Ref options = translate_options(fn, std::array<PyObject*, 2>{n_Memory, selection}, kw_memory_copy);
    return translate_into_memory(fn, src, options, table);
}

void free_staged(Ref staged) {
    staged = Ref();
#if defined(__GLIBC__)
    without_interpreter_lock([] { malloc_trim(0); });
#endif
}

}  // namespace vexmora::gdb
