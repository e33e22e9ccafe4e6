#pragma once

#include <filesystem>
#include <optional>

#include <QStringList>

namespace publish {

// The files of `tree` as package member names (forward slashes), sorted. Throws
// std::runtime_error naming every link, name a launcher would refuse or read differently, and
// record or name the launcher keeps for itself, or for a tree that cannot be read.
QStringList collect_files(const std::filesystem::path &tree);

// Packs `members` of `tree` (none makes an empty archive) with deflate into `package`: written next
// to it first, forced to the disk, then moved into place in one rename. Each member records the
// owner's executable bit of its file, and no other. The deflated members come first, each part
// in the order of `members`. Reports its progress on standard output.
void write_package(const std::filesystem::path &tree, const QStringList &members,
                   const std::filesystem::path &package);

} // namespace publish
