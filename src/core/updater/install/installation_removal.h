#pragma once

#include <filesystem>

#include <QStringList>

namespace updater {

// What uninstalling takes away below `install_root`: every file the installed version's list
// (beside `local_version_file`) names while it is still the file that list recorded, never
// through a linked folder, and the folders that leaves empty; the game's files an update moved
// aside; the download cache; and last, once all of that is gone, the launcher's records beside
// `local_version_file`. The launcher's own files (launcher_files.h: the running launcher's, and
// those a version shipped under the same names), their aside copies and the journal that lists
// them are never touched: the uninstaller removes them once the launcher has ended. Whatever no
// list names stays: a player's saves, screenshots and mods.
// A file that cannot be removed (another program holds it open) is passed over and the removal
// goes on; the records then stay, so that removing again once it is free finishes the job.
// Returns what was passed over, relative to the install root as lists name files; empty when
// the removal is complete. Never fails.
QStringList remove_installation(const std::filesystem::path &install_root,
                                const std::filesystem::path &local_version_file);

} // namespace updater
