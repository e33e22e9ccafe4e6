#pragma once

#include <filesystem>

#include <optional>

#include "updater/formats/file_list.h"
#include "updater/formats/patch.h"

namespace updater {

// A run that crosses several versions of a directory with file lists makes the last version's
// changed files in one folder of the download cache, the chain, step by step, and installs them
// once: the install itself is untouched until then, so a run killed between steps leaves it at
// the version it had.

// Checks the unpacked step `step` (a version's package or what its patch made) against `list`,
// the version's list: every file it brings must be one the list names under that exact name, so
// the list that decides later removals speaks for every file the chain installs. A file the patch
// `made_by` made (apply_patch_tree proved it is the one the patch records) must be the one the
// list records, by size and SHA-256. An unpacked file's bytes are not read again: the package's
// SHA-256, which the index names, and each member's CRC-32 vouch for them, and `check` proves
// at publishing that every package makes its list. Throws UpdateError "package_corrupted"
// naming the first file that does not fit, std::filesystem::filesystem_error when the step
// cannot be listed.
void check_step(const std::filesystem::path &step, const FileList &list, int version,
                const std::optional<PatchIndex> &made_by);

// Adds the checked step `step` of version `version`, whose list is `list`, to `chain`: removes
// from the chain every file `list` lacks (one an earlier step brought and this version drops, or
// one standing where this version has a folder) and the folders that leaves empty, then moves
// the step's files over the earlier steps' ones. `step` is used up. Throws
// std::filesystem::filesystem_error.
void add_chain_step(const std::filesystem::path &chain, const std::filesystem::path &step,
                    const FileList &list);

} // namespace updater
