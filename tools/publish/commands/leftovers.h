#pragma once

#include <filesystem>
#include <utility>

#include <QList>
#include <QString>

#include "updater/formats/update_entry.h"

namespace publish::commands {

// Why nothing needs a file: no entry names it, or a run that was cut off left it.
enum class Leftover { Unlisted, Unfinished };

// The tool's own files in the folder that nothing needs: packages and lists no entry names,
// and the partial and temporary files of runs that were cut off. Only names this tool gives its
// files count; anything else in the folder is the operator's.
QList<std::pair<QString, Leftover>> leftovers(const std::filesystem::path &update_dir,
                                              const QList<updater::UpdateEntry> &entries);

// Removes what cut-off runs left (the partial and temporary files only) and says so. Only under
// the folder's lock: then nothing else is writing them.
void remove_unfinished(const std::filesystem::path &update_dir);

} // namespace publish::commands
