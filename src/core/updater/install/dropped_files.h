#pragma once

#include <filesystem>

#include <QStringList>

#include "updater/formats/file_list.h"

namespace updater {

// What the launcher never removes however a list reads: its own records and files below the
// install root (`protected_paths`, InstallRecords::protected_paths) and anything named
// ".launcher_*" (install_records' is_launcher_path).
bool is_protected_path(const QString &relative, const QStringList &protected_paths);

// What an install step left of the player's files, as paths relative to the install root: the
// dropped files the player changed, which stay where they are, and what stood where a version's
// files go, moved aside under a name that says so.
struct KeptFiles {
    QStringList changed;
    QStringList moved_aside;
};

// The name `name` takes when the launcher moves it aside to keep it: "NAME (kept by the
// launcher)", then with a number from 2 on while that name is taken.
QString kept_name(const QString &name, int attempt);

// Clears the way for the unpacked tree `unpacked` below `install_root`: where the new version
// has a folder and the install a file, or a file where the install has a folder, what stands
// there goes only when `old_list` records it as it is (size and SHA-256; inside a folder, file by
// file, and the folder once empty); anything else there (a player's file, folder or link, or any
// of it when there is no old list) is moved aside beside it and noted in `kept`, so the version
// always finds its way clear. Protected paths are left alone. Throws
// std::filesystem::filesystem_error.
void _clear_conflicts(const std::filesystem::path &unpacked,
                      const std::filesystem::path &install_root, const FileList *old_list,
                      const QStringList &protected_paths, KeptFiles &kept);

// Removes below `install_root` every file that `old_list` names and `new_list` lacks (names
// compared as the platform compares them) and that is still the file `old_list` records (its
// size and SHA-256), then the folders those removals left empty. A file that differs is the
// player's: it stays and is noted in `kept`. Only regular files go, never a link, never anything
// reached through a linked folder, never a protected path; a folder that still holds anything
// stays. Throws std::filesystem::filesystem_error.
void _remove_dropped(const std::filesystem::path &install_root, const FileList &old_list,
                     const FileList &new_list, const QStringList &protected_paths, KeptFiles &kept);

// Removes below `install_root` every file `list` names that is still the file it records, as
// _remove_dropped does for a list followed by none, but never moves a file aside: a file that
// cannot be read or removed (another program holds it open) is passed over, and the removal goes
// on with the next. Returns those passed over, as the list names them; empty when every file of
// the list that was the launcher's to remove is gone.
QStringList _remove_listed(const std::filesystem::path &install_root, const FileList &list,
                           const QStringList &protected_paths, KeptFiles &kept);

// Takes out of the unpacked tree `unpacked` every file that `old_list` and `new_list` record
// alike (the same path, size and SHA-256) and that stands below `install_root` as a file reached
// through no link, so that laying the tree over the install leaves that file as it is: no version
// changed it for this install, and whatever differs in it is the player's, as when the versions'
// own packages, which bring only what changed, come one by one. A file the install lacks, or holds
// as anything else, stays in the tree. Throws std::filesystem::filesystem_error.
void leave_unchanged(const std::filesystem::path &unpacked,
                     const std::filesystem::path &install_root, const FileList &old_list,
                     const FileList &new_list);

// Forces everything written below `install_root` to the disk: files placed by the overlay must
// be there before the local version says they are.
void flush_tree(const std::filesystem::path &install_root);

} // namespace updater
