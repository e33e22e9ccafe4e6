#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QStringList>

#include "updater/formats/file_list.h"

namespace updater {

// The download cache directly below the install root: packages, their ".part" files and the
// extraction folders of one run.
inline constexpr char DOWNLOAD_CACHE[] = ".launcher_cache";

// The start of every name the launcher keeps for itself at any depth below the install root: its
// download cache, the files it moved aside and their journal, a patch package's index.
inline constexpr char16_t OWN_NAME_PREFIX[] = u".launcher_";

// How this platform's file system compares names, as formats/file_list's name_key does.
#ifdef _WIN32
inline constexpr Qt::CaseSensitivity PLATFORM_NAME_CASE = Qt::CaseInsensitive;
#else
inline constexpr Qt::CaseSensitivity PLATFORM_NAME_CASE = Qt::CaseSensitive;
#endif

// The launcher's own records, side by side in the folder of the local version file: the installed
// version ("update.ini"), the list of its files ("update.files"), the newest publication this
// install has verified ("publication.ini") and, in a launcher built to write it, what support is
// told of the last run ("last-update.txt"). Each is replaced in one atomic rename through its
// temporary sibling (fs::temporary_sibling), and no list may remove any.
struct InstallRecords {
    // `launcher_files`: the running launcher's own files, absolute (launcher_files.h), which a
    // version may replace and no list may remove.
    explicit InstallRecords(std::filesystem::path local_version_file,
                            std::vector<std::filesystem::path> launcher_files = {});

    // The records as the launcher's build places them when it installs into `install_root`
    // (launcher_config: the local version file beside the folder updates go into).
    static InstallRecords configured(const std::filesystem::path &install_root);

    std::filesystem::path local_version_file;
    std::filesystem::path installed_list_file;
    std::filesystem::path publication_record;
    std::filesystem::path last_run_file;
    std::vector<std::filesystem::path> launcher_files;

    // Every record above, whether or not it exists.
    std::vector<std::filesystem::path> files() const;

    // Every record and its temporary sibling that lies below `install_root`, relative to it as
    // lists name files: what only the launcher writes, and no package may carry where the
    // directory lists its files or signs its publication.
    QStringList record_paths(const std::filesystem::path &install_root) const;

    // What no list removes below `install_root`, relative to it: the record paths and the
    // launcher's own files.
    QStringList protected_paths(const std::filesystem::path &install_root) const;
};

// `path`, a place the build configuration gives below the launcher's folder, relative to the
// install root (launcher_config::EXTRACT_TO below that folder); it starts with ".." when the place
// lies outside.
std::filesystem::path configured_below_install_root(const QString &path);

// Whether `relative` (a path below the install root, as lists name files) is the launcher's own:
// one of `paths` (InstallRecords::record_paths or protected_paths) or a path with a component
// that starts with OWN_NAME_PREFIX, names compared with `name_case`.
bool is_launcher_path(const QString &relative, const QStringList &paths,
                      Qt::CaseSensitivity name_case = PLATFORM_NAME_CASE);

// The paths below `tree` that are the launcher's own by is_launcher_path, sorted; a folder is
// named once, not what it holds. Throws std::filesystem::filesystem_error when a folder cannot be
// read.
QStringList launcher_paths_in(const std::filesystem::path &tree, const QStringList &paths,
                              Qt::CaseSensitivity name_case = PLATFORM_NAME_CASE);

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

// Replaces `record` with `lines`, each ended by a line feed, in UTF-8, each control character in
// them written as '?'; its folder is made when missing. Failures throw
// std::filesystem::filesystem_error.
void write_last_run(const std::filesystem::path &record, const QStringList &lines);

// The record of the newest publication a launcher has verified; nothing when there is no record
// or it cannot be read, which never stops a run. A key line that cannot be read counts as none.
std::optional<PublicationRecord> read_publication_record(const std::filesystem::path &record);

// Records `seen` in a form whose serial older launchers still read. Failures throw
// std::filesystem::filesystem_error.
void write_publication_record(const std::filesystem::path &record, const PublicationRecord &seen);

} // namespace updater
