#pragma once

#include <filesystem>
#include <optional>

#include <QString>

#include "updater/formats/file_list.h"
#include "updater/formats/update_entry.h"

namespace publish {

// Writes the change list from `base` to `result` into `update_dir`, compressed, under a name its
// content decides ("changes-HASH.zst"), so a name never stands for two change lists; an
// identical one already there is kept. Returns how an entry names it and whether this call
// wrote it.
struct WrittenChanges {
    updater::FileListReference reference;
    bool new_file = false;
};
WrittenChanges write_changes(const std::filesystem::path &update_dir, const updater::FileList &base,
                             const updater::FileList &result);

// What is wrong with the change list `entry` names, whose list is `list`, given `before`, the
// list of the entry before it (none: it is the first or that one has none): it must be the file
// the index names, and make exactly `list` of `before`. Empty when nothing is.
QString change_list_fault(const std::filesystem::path &update_dir,
                          const updater::UpdateEntry &entry,
                          const std::optional<updater::FileList> &before,
                          const updater::FileList &list);

} // namespace publish
