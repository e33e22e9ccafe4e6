#pragma once

#include <filesystem>
#include <functional>

#include <QList>

#include "updater/formats/file_list.h"

namespace updater {

// How far a check has come: files checked of the list's count.
using CheckProgress = std::function<void(int checked, int count)>;

// How closely a listed file is looked at.
enum class CheckDepth {
    Contents, // its size, then its SHA-256 where the size matches
    Presence, // only that it is a file, not a link, in folders that are folders: one metadata
              // read, so a file the player edited to another size passes
};

// The files of `list` that are missing below `install_root` or, with CheckDepth::Contents, are
// not as it records them, on every core. A listed file's folders are checked with it: a folder
// that is gone or is no folder leaves its files missing. Reads only; a file that cannot be read
// counts as damaged. `progress` is told now and then on the calling thread, which also throws
// RunCancelled when it is asked to stop.
QList<ListedFile> damaged_files(const std::filesystem::path &install_root, const FileList &list,
                                const CheckProgress &progress,
                                CheckDepth depth = CheckDepth::Contents);

} // namespace updater
