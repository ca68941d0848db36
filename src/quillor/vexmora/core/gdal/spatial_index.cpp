#include "spatial_index.hpp"

#include "../binding/call.hpp"
#include "sql_result.hpp"
#include "translate_options.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vexmora {
namespace {

const Name n_GetField{"GetField"};
constexpr std::size_t identifier_bytes = 63;  // PostgreSQL's NAMEDATALEN - 1
constexpr std::size_t digest_chars = 8;       // of the table name's MD5, in the driver's last resort

std::string_view utf8_of(PyObject* text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 == nullptr) throw_python_error();
    return {utf8, static_cast<std::size_t>(size)};
}

// `text` as an SQL string literal: in single quotes, a single quote doubled
// (GDAL's connections run with standard_conforming_strings on, so a
// backslash is an ordinary character).
std::string quoted_literal(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + '\'';
}

// The name that the driver gives the index of geometry column `column`, the
// `position`-th (from 0) geometry column of `table`, `digest` being the
// table name's MD5 in hex: "<table>_<column>_geom_idx", else
// "<table>_<column>_idx", else "<table>_<position>_geom_idx", whichever
// first fits in 63 bytes; else the table name cut to fit before
// "_<first 8 of digest>_<position>_geom_idx".
std::string index_name(std::string_view table, std::string_view column, std::size_t position,
                       std::string_view digest) {
    for (const std::string_view suffix : {std::string_view("_geom_idx"), std::string_view("_idx")}) {
        if (table.size() + 1 + column.size() + suffix.size() <= identifier_bytes) {
            return std::string(table) + '_' + std::string(column) + std::string(suffix);
        }
    }
    const std::string index = std::to_string(position);
    if (table.size() + 1 + index.size() + 9 <= identifier_bytes) return std::string(table) + '_' + index + "_geom_idx";
    const std::string suffix = "_" + std::string(digest.substr(0, digest_chars)) + "_" + index + "_geom_idx";
    return std::string(table.substr(0, identifier_bytes - suffix.size())) + suffix;
}

// The table's MD5 and its geometry and geography columns in column order,
// one row each (one row with a NULL column when it has none; no row when
// the table is not there). The statement begins with WITH: GDAL runs a
// statement that does not begin with SELECT as it is, where it would run a
// SELECT ... FROM as a cursor in a transaction of its own, ending with a
// COMMIT that would end the load's.
Ref geometry_columns_sql(std::string_view schema, std::string_view table) {
    const std::string sql =
        "WITH target AS (SELECT c.oid, md5(c.relname::text) AS digest FROM pg_catalog.pg_class c "
        "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = " +
        quoted_literal(schema) + " AND c.relname = " + quoted_literal(table) +
        ") SELECT t.digest, a.attname::text FROM target t LEFT JOIN pg_catalog.pg_attribute a "
        "ON a.attrelid = t.oid AND a.attnum > 0 AND NOT a.attisdropped AND a.atttypid IN "
        "(SELECT y.oid FROM pg_catalog.pg_type y WHERE y.typname IN ('geometry', 'geography') AND y.typtype = 'b') "
        "ORDER BY a.attnum";
    return own(PyUnicode_FromStringAndSize(sql.data(), static_cast<Py_ssize_t>(sql.size())));
}

}  // namespace

bool spatial_index_after_rows(PyObject* table) {
    const std::size_t size = utf8_of(table).size();
    // From 53 bytes on, the driver's last resort may name the index after
    // the table cut short, which can cut a character in two: the driver then
    // fails the load on the name, and such a table is left to it.
    constexpr std::size_t uncut_bytes = identifier_bytes - 11;  // "_0_geom_idx"
    return size <= uncut_bytes || (size <= identifier_bytes && PyUnicode_IS_ASCII(table));
}

void create_spatial_indexes(PyObject* output, PyObject* schema, PyObject* table) {
    const std::string_view table_name = utf8_of(table);
    std::vector<std::string> statements;
    bool found = false;
    {
        SqlResult result(output, geometry_columns_sql(utf8_of(schema), table_name));
        for (Ref row = result.next_row(); row.get() != Py_None; row = result.next_row()) {
            found = true;
            Ref column = call_method(row, n_GetField, own(PyLong_FromLong(1)));
            if (column.get() == Py_None) break;
            Ref digest = call_method(row, n_GetField, own(PyLong_FromLong(0)));
            const std::string name = index_name(table_name, utf8_of(column), statements.size(), utf8_of(digest));
            Ref name_text = own(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
            statements.push_back("CREATE INDEX " + quoted_identifier(name_text) + " ON " + quoted_identifier(schema) +
                                 "." + quoted_identifier(table) + " USING GIST (" + quoted_identifier(column) + ")");
        }
        result.release();
    }
    if (!found) {
        PyErr_Format(PyExc_RuntimeError, "Table %R of schema %R, just loaded, is not in the catalog to be indexed",
                     table, schema);
        throw_python_error();
    }
    for (const std::string& sql : statements) {
        execute_sql(output, own(PyUnicode_FromStringAndSize(sql.data(), static_cast<Py_ssize_t>(sql.size()))));
    }
}

}  // namespace vexmora
