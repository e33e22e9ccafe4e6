#pragma once

#include <filesystem>

#include <QByteArrayView>

namespace fs {

// Writes `data` to `temporary`, forces it to the disk, then moves it over `target` in one rename
// that replaces an existing file. A reader sees the whole old file or the whole new one.
// Failures throw std::filesystem::filesystem_error; the target keeps its former content.
void write_replacing(const std::filesystem::path &target, const std::filesystem::path &temporary,
                     QByteArrayView data);

} // namespace fs
