#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>

#include <QHash>
#include <QString>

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
// `made_by` made (apply_patch_tree read it against the patch's record, or UncheckedResults does
// before the install) must be the one the list records, by size and SHA-256. An unpacked file's
// bytes are not read again: the package's SHA-256, which the index names, and each member's CRC-32
// vouch for them, and `check` proves at publishing that every package makes its list. Throws
// UpdateError "package_corrupted" naming the first file that does not fit,
// std::filesystem::filesystem_error when the step cannot be listed.
void check_step(const std::filesystem::path &step, const FileList &list, int version,
                const std::optional<PatchIndex> &made_by);

// Adds the checked step `step` of version `version`, whose list is `list`, to `chain`: removes
// from the chain every file `list` lacks (one an earlier step brought and this version drops, or
// one standing where this version has a folder) and the folders that leaves empty, then moves
// the step's files over the earlier steps' ones. A chain file that a delta of `made_by` (the
// patch that made the step, if any) replaces goes into `spare` instead, in place of the one
// there, for the next step's result at that path to be written over (PatchChain::spare): two
// files take turns. `step` is used up. Throws std::filesystem::filesystem_error.
void add_chain_step(const std::filesystem::path &chain, const std::filesystem::path &step,
                    const FileList &list, const std::filesystem::path &spare,
                    const std::optional<PatchIndex> &made_by);

// A chain's file that does not hold what the patch that made it records.
class ChainResultError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The files of a chain that patches made without reading them back, each with the record of the
// patch that made it last. Reading a result only once it is final is enough: the install takes
// only the chain's last files, and each of those is read against its record before it goes in;
// an earlier result that was wrong either made a later result that does not match, or was
// replaced or dropped by a later step and is never installed.
class UncheckedResults {
public:
    // Before the checked step `step` is added to the chain: whatever it brings takes the place of
    // the chain's file at that path; with `made_by` and `unread`, the files that patch made are
    // the ones left to read.
    void add_step(const std::filesystem::path &step, const std::optional<PatchIndex> &made_by,
                  bool unread);
    // Reads each file left to read that `list`, the chain's last version's list, names, from
    // `chain`, in bounded pieces. Throws ChainResultError for the first that is not its record.
    void check(const std::filesystem::path &chain, const FileList &list) const;

private:
    QHash<QString, PatchedFile> files_;
};

} // namespace updater
