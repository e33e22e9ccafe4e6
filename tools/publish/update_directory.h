#pragma once

#include <filesystem>
#include <optional>

#include <QList>
#include <QString>

#include "updater/update_entry.h"

namespace publish {

// What a launcher reads from an update directory.
struct UpdateIndex {
    QList<updater::UpdateEntry> entries; // ascending, as a launcher parses them
    std::optional<int> latest;           // "version.txt" as a launcher reads it
};

// Reads "Updates.xml" and "version.txt" with the launcher's own rules. A directory without
// "Updates.xml" has no entries. Throws std::runtime_error with a readable message.
UpdateIndex read_index(const std::filesystem::path &update_dir);

// "Updates.xml" for `entries`, in the form a launcher reads.
QByteArray manifest_text(const QList<updater::UpdateEntry> &entries);

// Writes the two index files (and their signatures with `key_file`), each by an atomic rename:
// the manifest first, so a reader never sees a latest version that the manifest lacks.
void write_index(const std::filesystem::path &update_dir,
                 const QList<updater::UpdateEntry> &entries, int latest,
                 const std::optional<std::filesystem::path> &key_file);

} // namespace publish
