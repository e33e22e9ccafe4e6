#pragma once

#include <filesystem>
#include <vector>

#include <QByteArray>

namespace updater {

// A member's name as the archive's central directory holds it, byte for byte, and whether its
// UTF-8 flag (bit 11) is set.
struct RawMemberName {
    QByteArray bytes;
    bool utf8 = false;
};

// The names of every member of the ZIP archive `zip_path`, in the order of its central
// directory (the order libzip indexes them in). libzip hands names over with each NUL turned
// into a space, so only this tells where a name really ends. Empty when the directory cannot be
// read this way; the caller then keeps libzip's names.
std::vector<RawMemberName> central_directory_names(const std::filesystem::path &zip_path);

} // namespace updater
