#pragma once

#include <filesystem>
#include <optional>

#include "updater/formats/file_list.h"
#include "updater/install/dropped_files.h"
#include "updater/install/install_records.h"

namespace updater {

// What one version brings to an install: its number, its files unpacked (a full package's
// members, or what a patch made of them), its list when the directory records one, and whether
// the directory's publication is signed; and the list of the version the install holds, when
// known: a file that it and `list` record alike is left as the install holds it (leave_unchanged),
// a player's edit of it too, however the run came by its copy. Null for a repair, which asks for
// the published files, and for a tree the publishing tool builds, which proves its packages.
struct VersionFiles {
    int version = 0;
    std::filesystem::path unpacked;
    std::optional<FileList> list;
    bool signed_publication = false;
    const FileList *installed_list = nullptr;
};

// Installs one version below `install_root`, the one way both the launcher and the publishing
// tool do it, so the tool proves the code players run. A version with a list or a signed
// publication that brings any of the launcher's own records or ".launcher_*" names
// (is_launcher_path; the records of `records`, or where the build places them) is refused with
// UpdateError "package_corrupted" before anything of it is installed. Otherwise it takes out
// what `files.installed_list` leaves as it is, clears the way for the version's files and
// folders (moving aside what is not the previous version's own), lays its files over the install
// (using `files.unpacked` up), removes what `previous` (the installed version's list) names and
// the version's list lacks, where it is still the recorded file and not protected
// (InstallRecords::protected_paths), forces it all to the disk, then records the list and the
// version in `records`. Without both lists nothing is removed: what no list names is the
// player's. Killed at any moment, the next run installs the version again over what is there.
// Returns what it left of the player's files.
// Without `records` the tree is a scratch one that nobody relies on after a crash: nothing is
// flushed or recorded. Throws UpdateError "install_failed" with the system's message, or
// FileHeldError for a file another program holds open.
KeptFiles install_version(const VersionFiles &files, const std::filesystem::path &install_root,
                          const std::optional<FileList> &previous, const InstallRecords *records);

} // namespace updater
