#pragma once

#include <filesystem>
#include <optional>

#include "updater/formats/file_list.h"
#include "updater/install/install_records.h"

namespace updater {

// What one version brings to an install: its number, its files unpacked (a full package's
// members, or what a patch made of them), and its list when the directory records one.
struct VersionFiles {
    int version = 0;
    std::filesystem::path unpacked;
    std::optional<FileList> list;
};

// Installs one version below `install_root`, the one way both the launcher and the publishing
// tool do it, so the tool proves the code players run: clears what the version's folders find
// in their way, lays its files over the install (using `files.unpacked` up), removes what
// `previous` (the installed version's list) names and the version's list lacks, forces it all to
// the disk, then records the list and the version in `records`. Without both lists nothing is
// removed: what no list names is the player's. Killed at any moment, the next run installs the
// version again over what is there.
// Without `records` the tree is a scratch one that nobody relies on after a crash: nothing is
// flushed or recorded. Throws UpdateError "install_failed" with the system's message.
void install_version(const VersionFiles &files, const std::filesystem::path &install_root,
                     const std::optional<FileList> &previous, const InstallRecords *records);

} // namespace updater
