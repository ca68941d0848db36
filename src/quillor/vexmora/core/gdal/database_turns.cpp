#include "database_turns.hpp"

#include "../binding/call.hpp"
#include "opens.hpp"
#include "table_names.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vexmora {
namespace {

constexpr std::size_t kept_bytes = 51;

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
    turn_.emplace(connection, AdvisoryLock{advisory_lock_spaces::table_creation, turn_key(*prefix)});
}

void wait_for_metadata_schema_turn(PyObject* output) {
    take_advisory_lock(output, AdvisoryLock{advisory_lock_spaces::metadata_schema, 0});
}

// Shared: drops do not disturb each other, only a close's re-creation of the
// trigger function.
MetadataTurn::MetadataTurn(PyObject* output)
    : turn_(output, AdvisoryLock{advisory_lock_spaces::metadata_schema, 0, AdvisoryLock::Sharing::shared}) {}

void take_table_turn(PyObject* output, PyObject* schema, PyObject* table) {
    // The schema and the table, a NUL between (neither name holds one).
    std::string name(utf8_of(schema));
    name += '\0';
    name += utf8_of(table);
    // Released by no statement: the output's close ends the session after
    // GDAL's last statement on the table.
    take_advisory_lock(output, AdvisoryLock{advisory_lock_spaces::table, turn_key(name)});
}

}  // namespace vexmora
