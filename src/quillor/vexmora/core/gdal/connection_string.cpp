// GDAL's PostgreSQL connection string from a ready string or a mapping.
#include "../binding/bodies.hpp"
#include "../binding/call.hpp"
#include "method_params.hpp"
#include "names.hpp"
#include "schema_scope.hpp"
#include "shared_methods.hpp"

#include <dlfcn.h>

#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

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

namespace {

// PQconninfoOption of libpq-fe.h, a layout libpq has kept since 7.x.
struct ConninfoOption {
    char* keyword;
    char* envvar;
    char* compiled;
    char* val;
    char* label;
    char* dispchar;
    int dispsize;
};

// The connection keywords of PostgreSQL 17's libpq, for a process in which
// GDAL's libpq cannot be found (GDAL linked with it statically).
constexpr std::string_view libpq17_keywords[] = {
    "service", "user", "password", "passfile", "channel_binding", "connect_timeout", "dbname", "host", "hostaddr",
    "port", "client_encoding", "options", "application_name", "fallback_application_name", "keepalives",
    "keepalives_idle", "keepalives_interval", "keepalives_count", "tcp_user_timeout", "sslmode", "sslnegotiation",
    "sslcompression", "sslcert", "sslkey", "sslcertmode", "sslpassword", "sslrootcert", "sslcrl", "sslcrldir",
    "sslsni", "requirepeer", "require_auth", "ssl_min_protocol_version", "ssl_max_protocol_version", "gssencmode",
    "krbsrvname", "gsslib", "gssdelegation", "replication", "target_session_attrs", "load_balance_hosts",
};

// The keywords of the libpq that GDAL's PostgreSQL driver connects with:
// that library is already loaded (GDAL needs it), and PQconninfoParse("")
// lists every keyword it knows without reading the environment or any file.
// A newer or older libpq accepts other keywords than any fixed list.
std::set<std::string, std::less<>> loaded_libpq_keywords() {
    std::set<std::string, std::less<>> keywords;
    void* lib = dlopen("libpq.so.5", RTLD_NOW | RTLD_NOLOAD);
    if (lib == nullptr) return keywords;
    using Parse = ConninfoOption* (*)(const char*, char**);
    using Free = void (*)(ConninfoOption*);
    auto parse = reinterpret_cast<Parse>(dlsym(lib, "PQconninfoParse"));
    auto free_options = reinterpret_cast<Free>(dlsym(lib, "PQconninfoFree"));
    if (parse != nullptr && free_options != nullptr) {
        char* error = nullptr;
        if (ConninfoOption* options = parse("", &error)) {
            for (const ConninfoOption* o = options; o->keyword != nullptr; ++o) keywords.emplace(o->keyword);
            free_options(options);
        }
        // Parsing "" leaves no message; one would be libpq's to free.
    }
    dlclose(lib);
    return keywords;
}

const std::set<std::string, std::less<>>& libpq_keywords() {
    static const std::set<std::string, std::less<>> keywords = [] {
        auto found = loaded_libpq_keywords();
        if (found.empty()) found.insert(std::begin(libpq17_keywords), std::end(libpq17_keywords));
        return found;
    }();
    return keywords;
}

// The keys of a mapping beyond the five read by name, as a new list in the
// mapping's order: those of a dict, or what a keys() method gives; none for
// an object that cannot list its keys.
Ref mapping_keys(PyObject* mapping) {
    if (PyDict_CheckExact(mapping)) return own(PyDict_Keys(mapping));
    static const Name n_keys{"keys"};
    const int has_keys = PyObject_HasAttrWithError(mapping, n_keys);
    if (check(has_keys) == 0) return own(PyList_New(0));
    return own(PyMapping_Keys(mapping));
}

bool is_named_key(PyObject* key) {
    for (const Name* name : {&n_host, &n_port, &n_dbname, &n_user, &n_password}) {
        const int equal = PyObject_RichCompareBool(key, *name, Py_EQ);
        if (check(equal) == 1) return true;
    }
    return false;
}

// Refuses, with ValueError naming it, a key that libpq would not take.
void check_libpq_keyword(PyObject* key) {
    if (PyUnicode_Check(key)) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
        if (utf8 == nullptr) throw_python_error();
        const std::string_view text{utf8, static_cast<std::size_t>(size)};
        if (libpq_keywords().contains(text)) return;
        if (text == "schema" || text == "schemas" || text == "active_schema") {
            PyErr_Format(PyExc_ValueError,
                         "connection key %R is not a libpq connection keyword: give the schema as the "
                         "schema argument",
                         key);
            throw_python_error();
        }
    }
    PyErr_Format(PyExc_ValueError, "connection key %R is not a libpq connection keyword", key);
    throw_python_error();
}

// One "key=value" piece of the string: nothing for None (libpq then takes
// the value from its environment, a service or password file, or its
// default), else the value's text, quoted as libpq reads it.
void append_piece(std::string& out, PyObject* key, PyObject* value) {
    if (value == Py_None) return;
    Ref text = format_empty(value);
    if (!out.ends_with(':')) out.push_back(' ');
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    if (utf8 == nullptr) throw_python_error();
    out.append(utf8, static_cast<std::size_t>(size));
    out.push_back('=');
    append_conninfo_value(out, key, text);
}

}  // namespace

Ref pg_connection_string(PyObject* connection, PyObject* schema) {
    if (PyUnicode_Check(connection)) {
        if (PyUnicode_CheckExact(connection)) return Ref::borrow(connection);
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(connection)->tp_name);
        throw_python_error();
    }
    // The five keys are read in the order host, port, dbname, user,
    // password, then the mapping's other keys in its own order.
    Ref host = item(connection, n_host);
    Ref default_port = own(PyLong_FromLong(5432));
    Ref port = call_method(connection, n_get, n_port, default_port);
    Ref dbname = item(connection, n_dbname);
    Ref user = item(connection, n_user);
    Ref password = item(connection, n_password);

    std::string out = "PG:";
    append_piece(out, n_host, host);
    append_piece(out, n_port, port);
    append_piece(out, n_dbname, dbname);
    append_piece(out, n_user, user);
    append_piece(out, n_password, password);
    Ref keys = mapping_keys(connection);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        if (is_named_key(key)) continue;
        check_libpq_keyword(key);
        append_piece(out, key, item(connection, key));
    }
    // GDAL splits "schemas=" at every comma, quoted or not, so a schema whose
    // name holds one is made the current schema instead (GDAL then shows the
    // tables of the current schema by their bare names and qualifies all
    // others; own_schema_layers keeps the schema's own).
    static const Name n_schemas{"schemas"};
    static const Name n_active_schema{"active_schema"};
    append_piece(out, schema_holds_comma(schema) ? n_active_schema : n_schemas, schema);
    return own(PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

Ref call_connection_string(PyObject* self, PyObject* connection, PyObject* schema, SchemaUse use) {
    static const KeywordNames kw_schema{names::schema};
    Ref pg_conn = call_kw(getattr(self, names::pg_connection_string), 1, std::array<PyObject*, 2>{connection, schema},
                          kw_schema);
    if (use == SchemaUse::selects_tables && PyUnicode_CheckExact(connection)) warn_schema_ignored(connection, schema);
    return pg_conn;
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
    "        Any other libpq connection keyword of the mapping follows them; a value\n"        \
    "        of None is left for libpq to find (environment, password or service\n"            \
    "        file). Values that contain white space, quotes, backslashes or \"=\", or\n"      \
    "        are empty, are quoted the way libpq reads them.\n"                                 \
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
    "    ValueError: A mapping key is not a libpq connection keyword.\n"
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
