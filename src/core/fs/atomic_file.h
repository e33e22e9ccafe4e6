#pragma once

#include <filesystem>

#include <QByteArrayView>

namespace fs {

// The sibling a replacing write goes through: the target's name with TEMPORARY_SUFFIX appended.
// Whatever must recognise such a leftover derives it from here.
inline constexpr char TEMPORARY_SUFFIX[] = ".tmp";
std::filesystem::path temporary_sibling(const std::filesystem::path &target);

// Writes `data` to `temporary`, forces it to the disk, then moves it over `target` in one rename
// that replaces an existing file. A reader sees the whole old file or the whole new one.
// Failures throw std::filesystem::filesystem_error; the target keeps its former content.
void write_replacing(const std::filesystem::path &target, const std::filesystem::path &temporary,
                     QByteArrayView data);
// The same, through temporary_sibling(target).
void write_replacing(const std::filesystem::path &target, QByteArrayView data);

} // namespace fs
