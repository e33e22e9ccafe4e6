#pragma once

#include <filesystem>

#include <QString>

namespace fs {

// Conversions at the seam between Qt texts and standard paths, lossless on every platform.
std::filesystem::path to_path(const QString &text);
QString to_qstring(const std::filesystem::path &path);

} // namespace fs
