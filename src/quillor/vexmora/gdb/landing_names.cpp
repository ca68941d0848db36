/*
 * Works out two names for a table in a geodatabase: the given name in lower case, to find a layer,
 * and the laundered one that a new layer gets. Both come from one pass over the code points, with
 * the escapes for digits, reserved words and prefixes placed around it.
 */
#include "landing_names.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace vexmora::gdb {
namespace {

bool ascii_alnum(Py_UCS4 c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The words that GDAL's OpenFileGDB writer escapes with a trailing '_'.
constexpr std::array<std::string_view, 28> reserved_words{
    "add",    "alter", "and",    "between", "by",   "column", "create", "delete", "drop",   "exists",
    "for",    "from",  "group",  "in",      "insert", "into", "is",     "like",   "not",    "null",
    "or",     "order", "select", "set",     "table", "update", "values", "where"};

bool is_reserved(const std::vector<Py_UCS4>& folded) {
    for (std::string_view word : reserved_words) {
        if (word.size() == folded.size() && std::equal(word.begin(), word.end(), folded.begin())) return true;
    }
    return false;
}

Ref from_code_points(const std::vector<Py_UCS4>& chars) {
    return own(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(), static_cast<Py_ssize_t>(chars.size())));
}

}  // namespace

Landing layer_landing(PyObject* name) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    std::vector<Py_UCS4> given, laundered;
    // "2020 roads" starts with '_' here and ends as "_2020_roads".
    if (n > 0 && PyUnicode_READ_CHAR(name, 0) >= '0' && PyUnicode_READ_CHAR(name, 0) <= '9') laundered.push_back('_');
    bool escaped_prefix = false;
    // Compared with the name as given, case included: "sde_x" becomes "_sde_x", but "SDE_x"
    // becomes "sde_x".
    for (const char* prefix : {"sde_", "gdb_", "delta_"}) {
        const std::string_view p{prefix};
        bool match = static_cast<std::size_t>(n) >= p.size();
        for (std::size_t i = 0; match && i < p.size(); ++i) {
            match = PyUnicode_READ_CHAR(name, static_cast<Py_ssize_t>(i)) == static_cast<Py_UCS4>(p[i]);
        }
        escaped_prefix = escaped_prefix || match;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(name, i);
        given.push_back(ascii_lower(c));
        // Code points from 128 up are kept; only ASCII punctuation, spaces and control characters
        // turn into '_'.
        laundered.push_back(c == '_' || ascii_alnum(c) || c >= 128 ? ascii_lower(c) : '_');
    }
    // Tested after folding, so "Select" becomes "select_".
    if (is_reserved(laundered)) laundered.push_back('_');
    if (escaped_prefix) laundered.insert(laundered.begin(), '_');
    return {from_code_points(given), from_code_points(laundered)};
}


}  // namespace vexmora::gdb
