#pragma once

#include <filesystem>

#include <QString>

namespace app_paths {

// The directory that holds the running executable, absolute with symbolic links resolved.
// Worked out afresh on every call; needs the application object.
std::filesystem::path application_root();

// The images are compiled into the program, so a lone executable carries them.
QString resource_path(const QString &relative);

// Removes the ".launcher_logs" folder that earlier versions left below the application root.
// Never deletes through a link and ignores every failure.
void remove_legacy_logs();
void remove_legacy_logs(const std::filesystem::path &root);

// Deletes what it can below `directory`, then the directory itself; links are removed as links,
// never what they lead to. Ignores every failure.
void remove_tree_best_effort(const std::filesystem::path &directory);

// A symbolic link or, on Windows, any reparse point (a junction too): the standard library of
// MinGW-w64 sees neither and reports what the link leads to. False when it cannot be read.
bool is_link(const std::filesystem::path &path);

// Conversions at the seam between Qt texts and standard paths, lossless on every platform.
std::filesystem::path to_path(const QString &text);
QString to_qstring(const std::filesystem::path &path);

} // namespace app_paths
