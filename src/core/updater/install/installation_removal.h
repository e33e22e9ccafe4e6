#pragma once

#include <filesystem>

namespace updater {

// What uninstalling takes away below `install_root`: every file the installed version's list
// (beside `local_version_file`) names, never through a linked folder, and the folders that
// leaves empty; the launcher's records beside `local_version_file`; the download cache; files an
// update moved aside. Whatever no list names stays: a player's saves, screenshots and mods.
// Never fails; false when something the launcher put there could not be removed (a file in use).
bool remove_installation(const std::filesystem::path &install_root,
                         const std::filesystem::path &local_version_file);

} // namespace updater
