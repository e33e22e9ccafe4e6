#pragma once

#include <filesystem>

#include <QStringList>

#include "updater/formats/file_list.h"

namespace updater {

// What the launcher never removes however a list reads: its own records below the install root
// (`protected_paths`, relative, as lists name files) and anything named ".launcher_*".
bool is_protected_path(const QString &relative, const QStringList &protected_paths);

// Clears the way for the unpacked tree `unpacked` below `install_root`: where the new version
// has a folder and the install a file that `old_list` names, the file goes; where it has a file
// and the install a folder, the files `old_list` names below it go and the folder with them once
// empty. Whatever else stands in the way stays, and the overlay refuses it. Throws
// std::filesystem::filesystem_error.
void _clear_conflicts(const std::filesystem::path &unpacked,
                      const std::filesystem::path &install_root, const FileList &old_list,
                      const QStringList &protected_paths);

// Removes below `install_root` every file that `old_list` names and `new_list` lacks (names
// compared as the platform compares them), then the folders those removals left empty. Only
// regular files and links (a link as a link) go, never anything reached through a linked folder,
// never a protected path; a folder that still holds anything stays. Throws
// std::filesystem::filesystem_error.
void _remove_dropped(const std::filesystem::path &install_root, const FileList &old_list,
                     const FileList &new_list, const QStringList &protected_paths);

// Forces everything written below `install_root` to the disk: files placed by the overlay must
// be there before the local version says they are.
void flush_tree(const std::filesystem::path &install_root);

} // namespace updater
