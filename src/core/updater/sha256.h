#pragma once

#include <filesystem>

#include <QString>

namespace updater {

// The SHA-256 of a file as lower-case hexadecimal, read in 1 MiB blocks. Read failures throw
// std::filesystem::filesystem_error.
QString sha256_file_hex(const std::filesystem::path &path);

} // namespace updater
