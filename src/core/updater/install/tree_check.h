#pragma once

#include <filesystem>
#include <functional>

#include <QList>

#include "updater/formats/file_list.h"

namespace updater {

// How far a check has come: files checked of the list's count.
using CheckProgress = std::function<void(int checked, int count)>;

// The files of `list` that are missing below `install_root` or are not as it records them: the
// size first, the SHA-256 only where the size matches, on every core. Reads only; a file that
// cannot be read counts as damaged. `progress` is told now and then on the calling thread,
// which also throws RunCancelled when it is asked to stop.
QList<ListedFile> damaged_files(const std::filesystem::path &install_root, const FileList &list,
                                const CheckProgress &progress);

} // namespace updater
