#pragma once

#include <filesystem>
#include <optional>

#include <QByteArray>
#include <QStringList>

#include "updater/formats/file_list.h"

namespace updater {

// The download cache directly below the install root: packages, their ".part" files and the
// extraction folders of one run.
inline constexpr char DOWNLOAD_CACHE[] = ".launcher_cache";

// The launcher's own records, side by side in the folder of the local version file: the installed
// version ("update.ini"), the list of its files ("update.files") and the newest publication this
// install has verified ("publication.ini"). Each is replaced in one atomic rename through its
// temporary sibling (fs::temporary_sibling), and no list may remove either.
struct InstallRecords {
    explicit InstallRecords(std::filesystem::path local_version_file);

    std::filesystem::path local_version_file;
    std::filesystem::path installed_list_file;
    std::filesystem::path publication_record;

    // Every record and its temporary sibling that lies below `install_root`, relative to it as
    // lists name files.
    QStringList protected_paths(const std::filesystem::path &install_root) const;
};

// The installed version: the first run of ASCII digits in the file, read as UTF-8 with invalid
// sequences dropped; 0 for a missing file, a file without digits, or a number too large for a
// version (an unusable record counts as nothing installed). Other read failures throw
// std::filesystem::filesystem_error.
int read_local_version(const std::filesystem::path &path);

// Records `version` as its digits and the platform's line end. Failures throw
// std::filesystem::filesystem_error.
void write_local_version(const std::filesystem::path &path, int version);

// The list kept when a version was installed; nothing when there is none or it is not one
// installed_list_text() writes.
std::optional<InstalledList> read_installed_list(const std::filesystem::path &path);

// Records the list of the version being installed. Failures throw
// std::filesystem::filesystem_error.
void write_installed_list(const std::filesystem::path &path, const InstalledList &installed);

// What an install keeps of the newest publication it has verified: its serial, which no later
// publication may go below, and the key that signed it, which retires the keys before it in the
// build's list.
struct PublicationRecord {
    qint64 serial = 0;
    QByteArray key; // raw; empty in a record an older launcher wrote, which names none

    friend bool operator==(const PublicationRecord &, const PublicationRecord &) = default;
};

// The record of the newest publication a launcher has verified; nothing when there is no record
// or it cannot be read, which never stops a run. A key line that cannot be read counts as none.
std::optional<PublicationRecord> read_publication_record(const std::filesystem::path &record);

// Records `seen` in a form whose serial older launchers still read. Failures throw
// std::filesystem::filesystem_error.
void write_publication_record(const std::filesystem::path &record, const PublicationRecord &seen);

} // namespace updater
