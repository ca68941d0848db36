#include "database_turns.hpp"

#include "../binding/call.hpp"
#include "../binding/signal_waits.hpp"
#include "opens.hpp"
#include "sql_result.hpp"
#include "table_names.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace vexmora {
namespace {

const Name n_GetFieldAsInteger{"GetFieldAsInteger"};

// The first keys of the package's two-key advisory locks, one per kind of
// turn; the second key tells the turns of one kind apart. (The one-key locks
// of the coordinate-system registrations live in a space of their own.)
constexpr std::int32_t table_creation_class = 0x56584d01;
constexpr std::int32_t metadata_schema_class = 0x56584d02;
constexpr std::int32_t table_class = 0x56584d03;

constexpr std::size_t kept_bytes = 51;

// The first column of the first row of a statement's result, as an integer.
long query_integer(PyObject* ds, const char* sql) {
    SqlResult result(ds, new_str(sql));
    Ref row = result.next_row();
    if (row.get() == Py_None) {
        PyErr_SetString(PyExc_RuntimeError, "PostgreSQL returned no row for a lock query");
        throw_python_error();
    }
    const long value = PyLong_AsLong(call_method(row, n_GetFieldAsInteger, own(PyLong_FromLong(0))));
    if (value == -1 && PyErr_Occurred()) throw_python_error();
    result.release();
    return value;
}

// A lock is exclusive, or shared (held by many sessions at once, but not
// beside an exclusive one).
enum class Sharing { exclusive, shared };

struct LockStatements {
    char try_lock[80];
    char lock[80];
    char unlock[80];
    LockStatements(std::int32_t cls, std::int32_t key, Sharing sharing = Sharing::exclusive) {
        const char* suffix = sharing == Sharing::shared ? "_shared" : "";
        const int c = static_cast<int>(cls);
        const int k = static_cast<int>(key);
        std::snprintf(try_lock, sizeof try_lock, "SELECT pg_try_advisory_lock%s(%d, %d)", suffix, c, k);
        std::snprintf(lock, sizeof lock, "SELECT pg_advisory_lock%s(%d, %d)", suffix, c, k);
        std::snprintf(unlock, sizeof unlock, "SELECT pg_advisory_unlock%s(%d, %d)", suffix, c, k);
    }
};

void execute(PyObject* ds, const char* sql) { execute_sql(ds, new_str(sql)); }

// Takes the session advisory lock (cls, key) on `ds`, a connection of the
// turn's own or one without a transaction open. The wait is in slices (the connection's lock_timeout), in
// which the server hands the lock over as soon as it is let go; between
// slices signals are answered. The bindings let go of the interpreter lock
// while a statement runs. Whether it had to wait (and set lock_timeout).
bool take_advisory_lock(PyObject* ds, std::int32_t cls, std::int32_t key, Sharing sharing = Sharing::exclusive) {
    const LockStatements statements(cls, key, sharing);
    if (query_integer(ds, statements.try_lock) != 0) return false;
    char timeout[48];
    std::snprintf(timeout, sizeof timeout, "SET lock_timeout = '%dms'", static_cast<int>(wait_slice.count()));
    execute(ds, timeout);
    wait_answering_signals([&] {
        try {
            execute(ds, statements.lock);
            return true;
        } catch (const PythonError& error) {
            if (!error.matches(PyExc_RuntimeError)) throw;
        }
        // The slice ended without the lock, or the statement failed for
        // another reason; a try tells which (and raises on a lost
        // connection).
        return query_integer(ds, statements.try_lock) != 0;
    });
    return true;
}

// Takes the session advisory lock (cls, key) on a connection that other work
// goes on with (a failed statement would abort a transaction of it): tries
// again at growing intervals, up to 20 ms (the turns waited for so are
// short), answering signals between tries.
void poll_for_advisory_lock(PyObject* ds, std::int32_t cls, std::int32_t key) {
    using std::chrono::milliseconds;
    const LockStatements statements(cls, key);
    poll_answering_signals([&] { return query_integer(ds, statements.try_lock) != 0; }, milliseconds(1),
                           milliseconds(20));
}

void release_advisory_lock(PyObject* ds, std::int32_t cls, std::int32_t key, Sharing sharing = Sharing::exclusive) {
    query_integer(ds, LockStatements(cls, key, sharing).unlock);
}

// The first bytes of the table that GDAL makes of `layer_name`, whole
// characters up to 51 bytes (what PostgreSQL keeps of it in the name of the
// table's sequence), when the table name has 51 bytes or more; nothing for a
// shorter one.
std::optional<std::string> shared_table_prefix(PyObject* layer_name, PyObject* schema) {
    Ref table = laundered_table_name(table_part_of(layer_name, schema));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(table, &size);
    if (utf8 == nullptr) throw_python_error();
    if (static_cast<std::size_t>(size) < kept_bytes) return std::nullopt;
    // PostgreSQL cuts before a character that does not fit whole.
    std::size_t cut = kept_bytes;
    while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
    return std::string(utf8, cut);
}

// The second key of a turn: FNV-1a of the bytes that name what it guards,
// the same in every module and process. Two names of one hash share a turn,
// which only makes their loads wait for each other.
std::int32_t turn_key(std::string_view bytes) {
    std::uint32_t hash = 2166136261u;
    for (const unsigned char byte : bytes) {
        hash ^= byte;
        hash *= 16777619u;
    }
    return static_cast<std::int32_t>(hash);
}

std::string_view utf8_of(PyObject* text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 == nullptr) throw_python_error();
    return {utf8, static_cast<std::size_t>(size)};
}

}  // namespace

TableCreationTurn::TableCreationTurn(const Function& fn, PyObject* pg_conn, PyObject* layer_name, PyObject* schema) {
    const std::optional<std::string> prefix = shared_table_prefix(layer_name, schema);
    if (!prefix) return;
    Ref connection = ogr_open(fn, pg_conn, "Cannot connect to the database to take a table-creation turn");
    key_ = turn_key(*prefix);
    take_advisory_lock(connection, table_creation_class, key_);
    connection_ = std::move(connection);
}

TableCreationTurn::~TableCreationTurn() {
    if (!connection_) return;
    try {
        release_advisory_lock(connection_, table_creation_class, key_);
    } catch (const PythonError&) {
        // The lock goes with the session, which ends below.
    }
}

void take_table_turn(PyObject* output, PyObject* schema, PyObject* table) {
    // The schema and the table, a NUL between (neither name holds one).
    std::string name(utf8_of(schema));
    name += '\0';
    name += utf8_of(table);
    // Released by no statement: the output's close ends the session after
    // GDAL's last statement on the table.
    if (take_advisory_lock(output, table_class, turn_key(name))) execute(output, "RESET lock_timeout");
}

MetadataTurn::MetadataTurn(PyObject* output) : output_(output) {
    // Shared: drops do not disturb each other, only a close's re-creation
    // of the trigger function. The output has no transaction open yet, so
    // the turn is waited for as the server hands it over; the session's
    // lock_timeout is set back after.
    if (take_advisory_lock(output_, metadata_schema_class, 0, Sharing::shared)) execute(output_, "RESET lock_timeout");
}

MetadataTurn::~MetadataTurn() {
    try {
        release_advisory_lock(output_, metadata_schema_class, 0, Sharing::shared);
    } catch (const PythonError&) {
        // The lock goes with the session, which the output's close ends.
    }
}

void wait_for_metadata_schema_turn(PyObject* output) { poll_for_advisory_lock(output, metadata_schema_class, 0); }

}  // namespace vexmora
