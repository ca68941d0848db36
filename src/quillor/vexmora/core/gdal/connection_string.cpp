// GDAL's PostgreSQL connection string from a ready string or a mapping.
#include "../binding/bodies.hpp"
#include "../binding/call.hpp"
#include "method_params.hpp"
#include "names.hpp"
#include "shared_methods.hpp"

#include <string>

namespace vexmora {
namespace {

const Name n_host{"host"};
const Name n_port{"port"};
const Name n_dbname{"dbname"};
const Name n_user{"user"};
const Name n_password{"password"};
const Name n_get{"get"};

// mapping[key]: a plain dict is looked up directly (KeyError naming the key),
// anything else through its own item access.
Ref item(PyObject* mapping, PyObject* key) {
    if (PyDict_CheckExact(mapping)) {
        PyObject* value = nullptr;
        if (check(PyDict_GetItemRef(mapping, key, &value)) == 0) {
            PyErr_SetObject(PyExc_KeyError, key);
            throw_python_error();
        }
        return Ref::steal(value);
    }
    return own(PyObject_GetItem(mapping, key));
}

bool is_conninfo_space(Py_UCS4 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// Appends `value` as libpq's keyword/value syntax reads it back: unchanged
// when it can stand bare, otherwise in single quotes with ' and \ escaped.
// libpq ends a bare value at white space and reads quotes and backslashes
// specially, and GDAL cuts its own options ("schemas=", "tables=", ...) out
// of the string wherever they stand outside quotes, so a value holding white
// space, a quote, a backslash or "=" could otherwise add or change parameters.
void append_conninfo_value(std::string& out, PyObject* key, PyObject* text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    bool needs_quotes = n == 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
        if (c == 0) {
            PyErr_Format(PyExc_ValueError, "connection value for '%U' contains a NUL character", key);
            throw_python_error();
        }
        if (is_conninfo_space(c) || c == '\'' || c == '\\' || c == '=') needs_quotes = true;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 == nullptr) throw_python_error();
    if (!needs_quotes) {
        out.append(utf8, static_cast<std::size_t>(size));
        return;
    }
    out.push_back('\'');
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (utf8[i] == '\'' || utf8[i] == '\\') out.push_back('\\');
        out.push_back(utf8[i]);
    }
    out.push_back('\'');
}

Ref pg_connection_string(PyObject* connection, PyObject* schema) {
    if (PyUnicode_Check(connection)) {
        if (PyUnicode_CheckExact(connection)) return Ref::borrow(connection);
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(connection)->tp_name);
        throw_python_error();
    }
    // Each value is read and turned into text in the order host, port,
    // dbname, user, password.
    Ref host = format_empty(item(connection, n_host));
    Ref default_port = own(PyLong_FromLong(5432));
    Ref port = format_empty(call_method(connection, n_get, n_port, default_port));
    Ref dbname = format_empty(item(connection, n_dbname));
    Ref user = format_empty(item(connection, n_user));
    Ref password = format_empty(item(connection, n_password));

    std::string out = "PG:host=";
    append_conninfo_value(out, n_host, host);
    out += " port=";
    append_conninfo_value(out, n_port, port);
    out += " dbname=";
    append_conninfo_value(out, n_dbname, dbname);
    out += " user=";
    append_conninfo_value(out, n_user, user);
    out += " password=";
    append_conninfo_value(out, n_password, password);
    out += " schemas=";
    static const Name n_schemas{"schemas"};
    append_conninfo_value(out, n_schemas, schema);
    return own(PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

Ref call_connection_string(PyObject* self, PyObject* connection, PyObject* schema) {
    static const KeywordNames kw_schema{names::schema};
    return call_kw(getattr(self, names::pg_connection_string), 1, std::array<PyObject*, 2>{connection, schema},
                   kw_schema);
}

namespace {

Ref body_class_method(Function&, Arg<"cls">, Arg<"connection"> connection, Arg<"schema"> schema) {
    return pg_connection_string(connection, schema);
}
Ref body_static(Function&, Arg<"connection"> connection, Arg<"schema"> schema) {
    return pg_connection_string(connection, schema);
}

// schema: str = "public", positional or keyword here.
constexpr Param positional_schema_param{.name = "schema", .annotation = "str", .default_value = Default::str("public"),
                                        .conversion = Conversion::exact_str};

constexpr Param class_method_params[] = {{.name = "cls"}, connection_param, positional_schema_param};
constexpr Param static_params[] = {connection_param, positional_schema_param};

#define VEXMORA_CONNECTION_DOC_BODY                                                              \
    "Description : Normalize PostgreSQL connection input to GDAL format.\n"                      \
    "\n"                                                                                         \
    "Args:\n"                                                                                    \
    "    connection (Union[str, Dict[str, Any]]): A ready GDAL connection string\n"              \
    "        (\"PG:...\"), returned unchanged, or a mapping with the keys \"host\",\n"          \
    "        \"dbname\", \"user\", \"password\" and the optional \"port\" (default 5432).\n"    \
    "        Mapping values that contain white space, quotes or backslashes, or are\n"          \
    "        empty, are quoted the way libpq reads them.\n"                                     \
    "    schema (str): Schema written after \"schemas=\" for a mapping input.\n"               \
    "        Defaults to \"public\".\n"                                                        \
    "\n"                                                                                         \
    "Returns:\n"                                                                                 \
    "    str: The GDAL PostgreSQL connection string.\n"

const FunctionSpec class_method_spec{
    .name = "_pg_connection_string",
    .params = class_method_params,
    .return_annotation = "str",
    .doc = VEXMORA_CONNECTION_DOC_BODY
    "\n"
    "Raises:\n"
    "    KeyError: A required key is missing from a mapping input.\n"
    "    TypeError: schema is not a str, or connection is a str subclass.\n",
    .body = body<body_class_method>(class_method_params),
};
const FunctionSpec static_spec{
    .name = "_pg_connection_string",
    .params = static_params,
    .return_annotation = "str",
    .doc = VEXMORA_CONNECTION_DOC_BODY,
    .body = body<body_static>(static_params),
};

}  // namespace

const FunctionSpec& pg_connection_string_spec(Flavour flavour) {
    return flavour == Flavour::geodatabase ? class_method_spec : static_spec;
}

}  // namespace vexmora
