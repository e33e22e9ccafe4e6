#pragma once

#include <filesystem>
#include <system_error>
#include <vector>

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

// One entry below a folder: its path relative to where the listing started, and what it is.
struct TreeEntry {
    enum class Kind { File, Folder, Link };
    std::filesystem::path relative;
    Kind kind = Kind::File;
};

// The entries of `folder` itself, in no particular order. On Windows the listing takes the
// extended-length form, so it also reads folders whose path passes 260 characters.
std::vector<TreeEntry> folder_entries(const std::filesystem::path &folder, std::error_code &error);

// Everything below `root`, each folder before what it holds; a link is listed, never entered.
// Throws std::filesystem::filesystem_error when a folder cannot be read.
std::vector<TreeEntry> walk_tree(const std::filesystem::path &root);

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
