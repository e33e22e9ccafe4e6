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

// How a signed publication is made: the key, and how many days it stays valid (none: for ever).
struct Signing {
    std::filesystem::path key_file;
    std::optional<int> expires_in_days;
};

// Writes the two index files, each by an atomic rename: the manifest first, so a reader never
// sees a latest version that the manifest lacks; with `signing`, the publication statement that
// binds them last.
void write_index(const std::filesystem::path &update_dir,
                 const QList<updater::UpdateEntry> &entries, int latest,
                 const std::optional<Signing> &signing);

// Writes a new signed publication statement over the index files as they are now, with a serial
// above every earlier one. Throws std::runtime_error.
void write_publication(const std::filesystem::path &update_dir, const Signing &signing);

} // namespace publish
