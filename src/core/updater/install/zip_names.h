#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <QByteArray>

namespace updater {

// A member's name as the archive's central directory holds it, byte for byte, and whether its
// UTF-8 flag (bit 11) is set.
struct RawMemberName {
    QByteArray bytes;
    bool utf8 = false;
};

// The members of the ZIP archive `zip_path` whose name, as its central directory holds it, has a
// NUL byte: libzip hands names over with each NUL turned into a space, so only this tells where
// such a name really ends. Indexes are in the order of the central directory (the order libzip
// indexes members in); `bytes` is the name before its first NUL. Most archives have none, so
// nothing is kept of the other names.
struct NamesWithNul {
    std::uint64_t members = 0; // how many members the directory holds
    std::vector<std::pair<std::uint64_t, RawMemberName>> names;
};

// Nothing when the directory cannot be read this way; the caller then keeps libzip's names.
std::optional<NamesWithNul> names_with_nul(const std::filesystem::path &zip_path);

// Exactly `size` bytes at `offset` of an archive, or nothing.
using ArchiveBytes = std::function<QByteArray(quint64 offset, quint64 size)>;
// The same, for an archive of `size` bytes read through `read_at`.
std::optional<NamesWithNul> names_with_nul(quint64 size, const ArchiveBytes &read_at);

} // namespace updater
