/*
 * Builds a hidden entry name from a geodatabase's name and a tag, shortened with a hash where it
 * would be too long.
 */
#include "sibling_names.hpp"

#include <climits>
#include <cstdint>
#include <cstdio>

namespace vexmora::gdb {

std::string sibling_name(const std::string& name, std::string_view tag) {
    std::string plain = "." + name + std::string(tag);
    if (plain.size() <= NAME_MAX) return plain;
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a, 64 bits
    for (unsigned char byte : name) {
        hash ^= byte;
        hash *= 1099511628211ULL;
    }
    char digest[18];
    std::snprintf(digest, sizeof digest, "-%016llx", static_cast<unsigned long long>(hash));
    // With NAME_MAX 255 and the 13 bytes of ".vexmora-lock", keep is 255 - 1 - 17 - 13 = 224.
    std::size_t keep = NAME_MAX - 1 - (sizeof digest - 1) - tag.size();
    // Never cut inside a UTF-8 sequence: back off over continuation bytes.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return "." + name.substr(0, keep) + digest + std::string(tag);
}

}  // namespace vexmora::gdb
