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

// Checks that every file of the unpacked step `step` (a version's package or what its patch
// made) is one that `list`, the version's list, records under that exact name, size and SHA-256.
// A file the patch `made_by` made (apply_patch_tree proved it is the one the patch records) is
// checked by that record; any other is read, on every core. Throws UpdateError
// "package_corrupted" naming the first that is not, std::filesystem::filesystem_error when the
// files cannot be read.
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
