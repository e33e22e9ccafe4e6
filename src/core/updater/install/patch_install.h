#pragma once

#include <filesystem>
#include <system_error>

#include "updater/formats/file_list.h"
#include "updater/formats/patch.h"

namespace updater {

// Turns the unpacked patch package in `unpacked` into what unpacking the version's full package
// would have left there: each delta, with the installed file below `install_root` as its base,
// becomes the new file, with the executable bit of the delta's member on Linux (the bit of the
// version's file, as the tool records it for every member); whole files stay; the patch index
// goes. Every base is checked against its recorded size and SHA-256 as it is read, every result
// as it is written. Neither is copied into memory: a base is read once, in bounded pieces, into a
// copy only this process holds (fs::StableMapping, in `unpacked`), so a player's file that
// changes or shrinks meanwhile makes a base that does not match rather than a crash; the result
// is written through a mapping, and the pages of both are let go as the delta passes them, so
// resident memory stays bounded for files of any size; its blocks are reserved before it is
// mapped, so a drive without room for it fails the call rather than ending the process. Throws
// PatchError when the patch cannot make the version from this install (a base a player changed
// or removed, a result that does not match), PatchRoomError when the drive lacks the room, and
// std::filesystem::filesystem_error when the files cannot be written otherwise. Returns the
// patch's index: every file it names is now the one the index records.
PatchIndex apply_patch_tree(const std::filesystem::path &unpacked,
                            const std::filesystem::path &install_root, int installed_version);

// What a run that crosses several versions tells apply_patch_tree of the steps before this one.
struct PatchChain {
    // The folder of the files the earlier steps made (none before the first step), where each
    // base is looked for before the install. Its files are the run's own and nobody else writes
    // them, and each is the one `list` records or else makes a result that does not match: a
    // base there is mapped as it is, neither copied nor read for its digest, and only its record
    // is compared with the list's.
    std::filesystem::path folder = {};
    const FileList *list = nullptr; // of the version the folder stands at, with `folder`
    // False: the files the patch makes are not read back against their records here; the run
    // reads each once it is known to be final (UncheckedResults, in chain_steps).
    bool check_results = true;
    // A folder of the run's own where the files the chain no longer needs wait (add_chain_step
    // puts them there): a result made from a base in the chain is written over the one at its
    // path, which then leaves it.
    std::filesystem::path spare = {};
};

// The drive lacks the room to make a file of the patch (fs::is_out_of_room): a file-system
// failure with the system's error, naming that file below the install root, which also tells
// what every file the patch makes takes, the room the version's full package would need for its
// files instead.
class PatchRoomError : public std::filesystem::filesystem_error {
public:
    PatchRoomError(const std::filesystem::path &file, std::error_code code, qint64 made_bytes)
        : std::filesystem::filesystem_error("no room on the drive to make the file", file, code),
          made_bytes_(made_bytes)
    {
    }
    qint64 made_bytes() const noexcept { return made_bytes_; }

private:
    qint64 made_bytes_;
};

// The same, with the bases of a run that crosses several versions.
PatchIndex apply_patch_tree(const std::filesystem::path &unpacked,
                            const std::filesystem::path &install_root, int installed_version,
                            const PatchChain &chain);

// Throws PatchError unless the file at `path` is the one `file` records, by size and SHA-256;
// read in bounded pieces.
void check_patched_file(const std::filesystem::path &path, const PatchedFile &file);

} // namespace updater
