#pragma once

#include <filesystem>
#include <optional>

#include <QList>

#include "updater/formats/file_list.h"
#include "tree_cache.h"
#include "updater/formats/update_entry.h"

namespace publish {

// Writes the patch package `package` that turns the tree of the last of `entries` into `tree`:
// for each of `packed` (the files the new version packs) that the previous tree holds under the
// same name, a delta from its previous bytes, which come from `cache` (checked against the
// previous list's digests, made from installing the history when they are not there), never from
// a tree the operator passes; the others whole.
// Returns how the entry names it, or nothing when no file has a previous version, or when the
// patch would not be smaller than `full_size` (the full package's), and nothing is written
// then. Throws std::runtime_error.
std::optional<updater::PatchReference>
write_patch_package(TreeCache &cache, const QList<updater::UpdateEntry> &entries,
                    const updater::FileList &previous, const std::filesystem::path &tree,
                    const QList<updater::ListedFile> &packed, const std::filesystem::path &package,
                    qint64 full_size);

} // namespace publish
