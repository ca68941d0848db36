#include "schema_scope.hpp"

#include "../binding/call.hpp"
#include "opens.hpp"
#include "shared_methods.hpp"
#include "sql_result.hpp"
#include "translate_options.hpp"

#include <strings.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexmora {
namespace {

const Name n_GetField{"GetField"};
const Name n_casefold{"casefold"};
const Name n_active_schema{"active_schema"};
const Name n_current_schema_sql{"SELECT current_schema()"};

// Whether `text` holds `word`, ASCII case aside (GDAL finds its options in
// either case).
bool contains_ignoring_case(std::string_view text, std::string_view word) {
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        if (strncasecmp(text.data() + i, word.data(), word.size()) == 0) return true;
    }
    return false;
}

// SELECT current_schema() on an open PostgreSQL dataset: a str, or None when
// no schema of the search path exists.
Ref current_schema(PyObject* ds) {
    SqlResult result(ds, n_current_schema_sql);
    Ref row = result.next_row();
    Ref value = row.get() == Py_None ? std::move(row) : call_method(row, n_GetField, own(PyLong_FromLong(0)));
    result.release();
    return value;
}

// The names of the relations of the current schema, as a new set.
Ref current_schema_relations(PyObject* ds) {
    static const Name sql{
        "SELECT c.relname FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
        "WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'v', 'm', 'f', 'p')"};
    SqlResult result(ds, sql);
    Ref names = own(PySet_New(nullptr));
    for (Ref row = result.next_row(); row.get() != Py_None; row = result.next_row()) {
        check(PySet_Add(names, call_method(row, n_GetField, own(PyLong_FromLong(0)))));
    }
    result.release();
    return names;
}

// Whether GDAL's layer name `item` stands for a relation of `relations`: the
// relation's bare name, or that name with "(<geometry column>)" after it,
// GDAL's name for each geometry column of a table that has several.
bool names_relation_of(PyObject* item, PyObject* relations) {
    if (!PyUnicode_Check(item)) return false;
    if (check(PySet_Contains(relations, item))) return true;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(item);
    if (n < 3 || PyUnicode_READ_CHAR(item, n - 1) != ')') return false;
    for (Py_ssize_t i = 1; i < n - 1; ++i) {
        if (PyUnicode_READ_CHAR(item, i) != '(') continue;
        Ref table = own(PyUnicode_Substring(item, 0, i));
        if (check(PySet_Contains(relations, table))) return true;
    }
    return false;
}

// Whether the keyword/value string `text` holds the option schemas=<value>,
// the value written as pg_connection_string writes it.
bool selects_schema(std::string_view text, std::string_view value) {
    const std::string option = "schemas=" + std::string{value};
    for (std::size_t at = text.find(option); at != std::string_view::npos; at = text.find(option, at + 1)) {
        const bool starts = at == 0 || text[at - 1] == ' ' || text[at - 1] == ':';
        const std::size_t end = at + option.size();
        if (starts && (end == text.size() || text[end] == ' ')) return true;
    }
    return false;
}

bool is_exactly(PyObject* value, PyObject* schema) {
    return PyUnicode_Check(value) && PyUnicode_Compare(value, schema) == 0;
}

// "<other>.<table>", <other> a schema whose name differs from `schema` only
// in case.
bool names_case_variant_schema(PyObject* item, PyObject* schema, PyObject* folded_schema) {
    if (!PyUnicode_Check(item)) return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(schema);
    if (PyUnicode_GET_LENGTH(item) <= n + 1 || PyUnicode_READ_CHAR(item, n) != '.') return false;
    Ref prefix = own(PyUnicode_Substring(item, 0, n));
    if (PyUnicode_Compare(prefix, schema) == 0) return false;
    Ref folded = call_method(prefix, n_casefold);
    return PyUnicode_Compare(folded, folded_schema) == 0;
}

// Whether a ready string is in GDAL's keyword/value form ("PG:" and
// libpq's key=value pairs), not a URI.
bool keyword_form(std::string_view text) {
    return text.size() >= 3 && strncasecmp(text.data(), "PG:", 3) == 0 &&
           !contains_ignoring_case(text.substr(0, 16), "://");
}

std::string_view utf8_of(PyObject* text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 == nullptr) throw_python_error();
    return {utf8, static_cast<std::size_t>(size)};
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The key=value pairs of a keyword/value string after "PG:", read the way
// libpq reads them: white space around '=' allowed; a value bare up to
// white space, or in single quotes; a backslash takes the next character
// as it is. Reading stops at anything malformed (libpq refuses such a
// string, and the open before this has failed on it).
std::vector<std::pair<std::string, std::string>> conninfo_pairs(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t i = 3;
    const std::size_t n = text.size();
    while (true) {
        while (i < n && is_space(text[i])) ++i;
        if (i == n) return pairs;
        std::string key;
        while (i < n && text[i] != '=' && !is_space(text[i])) key.push_back(text[i++]);
        while (i < n && is_space(text[i])) ++i;
        if (i == n || text[i] != '=') return pairs;
        ++i;
        while (i < n && is_space(text[i])) ++i;
        std::string value;
        if (i < n && text[i] == '\'') {
            for (++i; i < n && text[i] != '\''; ++i) {
                if (text[i] == '\\' && i + 1 < n) ++i;
                value.push_back(text[i]);
            }
            if (i == n) return pairs;
            ++i;
        } else {
            for (; i < n && !is_space(text[i]); ++i) {
                if (text[i] == '\\' && i + 1 < n) ++i;
                value.push_back(text[i]);
            }
        }
        pairs.emplace_back(std::move(key), std::move(value));
    }
}

Ref text_of(std::string_view utf8) {
    return own(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogateescape"));
}

// The schemas that a read through `connection` is restricted to (see
// refuse_absent_schema), as a new list of str.
Ref schemas_read(PyObject* connection, PyObject* schema) {
    Ref names = own(PyList_New(0));
    if (!PyUnicode_Check(connection)) {
        check(PyList_Append(names, schema));
        return names;
    }
    const std::string_view text = utf8_of(connection);
    if (!keyword_form(text)) return names;
    for (const auto& [key, value] : conninfo_pairs(text)) {
        if (strcasecmp(key.c_str(), "active_schema") == 0) {
            check(PyList_Append(names, text_of(value)));
        } else if (strcasecmp(key.c_str(), "schemas") == 0) {
            std::size_t start = 0;
            for (std::size_t comma = value.find(','); ; comma = value.find(',', start)) {
                const std::string_view part = std::string_view(value).substr(start, comma - start);
                if (!part.empty()) check(PyList_Append(names, text_of(part)));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        }
    }
    return names;
}

// `text` as a PostgreSQL string constant: E'...', backslash and quote
// escaped, so that no text changes the statement it stands in.
std::string sql_literal(PyObject* text) {
    const std::string_view utf8 = utf8_of(text);
    if (utf8.find('\0') != std::string_view::npos) {
        PyErr_Format(PyExc_ValueError, "Schema %R contains a NUL character", text);
        throw_python_error();
    }
    std::string out = "E'";
    for (const char c : utf8) {
        if (c == '\\' || c == '\'') out.push_back(c);
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

// The name of the database that `ds` is connected to, and whether it has a
// schema named exactly `name`.
std::pair<Ref, bool> look_up_schema(PyObject* ds, PyObject* name) {
    const std::string sql = "SELECT current_database(), (SELECT count(*) FROM pg_catalog.pg_namespace WHERE "
                            "nspname::text = " + sql_literal(name) + ")";
    Ref statement = text_of(sql);
    SqlResult result(ds, statement);
    Ref row = result.next_row();
    Ref database = call_method(row, n_GetField, own(PyLong_FromLong(0)));
    Ref count = call_method(row, n_GetField, own(PyLong_FromLong(1)));
    result.release();
    const int found = PyObject_IsTrue(count);
    return {std::move(database), check(found) == 1};
}

// The first schema of a read that does not exist, and its database; none
// when all exist.
std::pair<Ref, Ref> absent_read_schema(PyObject* connection, PyObject* ds, PyObject* schema) {
    Ref names = schemas_read(connection, schema);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
        PyObject* name = PyList_GET_ITEM(names.get(), i);
        auto [database, found] = look_up_schema(ds, name);
        if (!found) return {Ref::borrow(name), std::move(database)};
    }
    return {};
}

}  // namespace

Ref import_connection_string(PyObject* connection, PyObject* pg_conn, PyObject* schema) {
    if (!PyUnicode_CheckExact(connection) || !PyUnicode_CheckExact(pg_conn)) return Ref::borrow(pg_conn);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(pg_conn, &size);
    if (utf8 == nullptr) throw_python_error();
    const std::string_view text{utf8, static_cast<std::size_t>(size)};
    // Only GDAL's own keyword/value form takes the option; a URI or a string
    // that chooses its schemas is left as the caller wrote it.
    if (!keyword_form(text) || contains_ignoring_case(text, "schemas=") || contains_ignoring_case(text, "active_schema=")) {
        return Ref::borrow(pg_conn);
    }
    std::string out{text};
    out += " active_schema=";
    append_conninfo_value(out, n_active_schema, schema);
    return own(PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

void refuse_import_outside_schema(const Function& fn, PyObject* pg_conn, PyObject* schema) {
    if (target_named_with_schema(schema)) return;  // no dot in the name
    Ref ds = ogr_open(fn, pg_conn, "Failed to open PostgreSQL destination");
    Ref current = current_schema(ds);
    if (is_exactly(current, schema)) return;
    PyErr_Format(PyExc_ValueError,
                 "Schema %R is not the current schema of the connection (%R): a schema whose name holds a dot "
                 "is written only as the connection's current schema; nothing was imported",
                 schema, current.get());
    throw_python_error();
}

bool schema_holds_comma(PyObject* schema) {
    const Py_ssize_t at = PyUnicode_FindChar(schema, ',', 0, PyUnicode_GET_LENGTH(schema), 1);
    if (at == -2) throw_python_error();
    return at >= 0;
}

void warn_schema_ignored(PyObject* connection, PyObject* schema) {
    static const Name n_public{"public"};
    if (PyUnicode_Compare(schema, n_public) == 0) return;
    static const Name n_schemas{"schemas"};
    std::string value;
    append_conninfo_value(value, n_schemas, schema);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(connection, &size);
    if (utf8 == nullptr) throw_python_error();
    if (selects_schema({utf8, static_cast<std::size_t>(size)}, value)) return;
    if (schema_holds_comma(schema)) {
        check(PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                               "schema %R is ignored: a ready connection string is used as given, and GDAL splits "
                               "its schemas= at commas; give the connection as a mapping to read that schema",
                               schema));
        return;
    }
    Ref option = own(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
    check(PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                           "schema %R is ignored: a ready connection string is used as given; add \"schemas=%U\" "
                           "to the string to read that schema",
                           schema, option.get()));
}

void refuse_absent_schema(PyObject* connection, PyObject* ds, PyObject* schema) {
    auto [absent, database] = absent_read_schema(connection, ds, schema);
    if (!absent) return;
    PyErr_Format(PyExc_ValueError,
                 "Schema %R does not exist in database %R (schema names are matched exactly, with case); "
                 "nothing was read or written",
                 absent.get(), database.get());
    throw_python_error();
}

void warn_absent_schema(PyObject* connection, PyObject* ds, PyObject* schema) {
    auto [absent, database] = absent_read_schema(connection, ds, schema);
    if (!absent) return;
    check(PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                           "schema %R does not exist in database %R (schema names are matched exactly, with "
                           "case): no layers listed",
                           absent.get(), database.get()));
}

void refuse_absent_import_schema(PyObject* ds, PyObject* schema) {
    auto [database, found] = look_up_schema(ds, schema);
    if (found) return;
    PyErr_Format(PyExc_ValueError,
                 "Schema %R does not exist in database %R (schema names are matched exactly, with case; "
                 "create it first); nothing was imported",
                 schema, database.get());
    throw_python_error();
}

Ref own_schema_layers(PyObject* connection, PyObject* ds, PyObject* listed, PyObject* schema) {
    Ref items = own(PySequence_List(listed));
    if (PyUnicode_Check(connection)) return items;
    if (!is_exactly(current_schema(ds), schema)) return own(PyList_New(0));
    Ref folded_schema = call_method(schema, n_casefold);
    Ref relations = schema_holds_comma(schema) ? current_schema_relations(ds) : Ref::borrow(Py_None);
    Ref kept = own(PyList_New(0));
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        if (names_case_variant_schema(item, schema, folded_schema)) continue;
        if (relations.get() != Py_None && !names_relation_of(item, relations)) continue;
        check(PyList_Append(kept, item));
    }
    return kept;
}

}  // namespace vexmora
