#pragma once

#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>
#include <QString>

#include "updater/formats/sha256.h"

namespace updater {

// One file of a version's tree: its path as packages carry it (forward slashes, UTF-8), its
// length and its SHA-256.
struct ListedFile {
    QString path;
    qint64 size = 0;
    Sha256Digest sha256;

    friend bool operator==(const ListedFile &, const ListedFile &) = default;
};

// The complete tree of one version, as the publishing tool records it and the launcher reads
// it. Its text, one file per line in path order after a header:
//
//   brennoch-files 1
//   <sha256> <size> <path>
//
// The one written form is the only one read, so two readers can never disagree about a list.
class FileList {
public:
    FileList() = default;
    // Sorts `files` by path; throws FileListError for a path listed twice or unsafe.
    explicit FileList(QList<ListedFile> files);

    const QList<ListedFile> &files() const { return files_; }
    // The file at `path` compared as this platform compares names (without regard to letter
    // case on Windows), or null.
    const ListedFile *find(const QString &path) const;
    // Whether any listed file lies below the folder `path`, compared as find() does.
    bool has_folder(const QString &path) const;

    friend bool operator==(const FileList &a, const FileList &b) { return a.files_ == b.files_; }

private:
    QList<ListedFile> files_;
    QHash<QString, qsizetype> by_key_;
    QHash<QString, int> folders_; // every folder that holds a listed file, by key
};

class FileListError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A relative path of plain components (forward slashes, no "." or "..", no drive, no control
// character): what a package member may be named.
bool is_safe_path(const QString &path);

// A path as this platform compares names: case-folded on Windows, unchanged elsewhere.
QString name_key(const QString &path);

// The list's one written form.
QByteArray file_list_text(const FileList &list);

// Reads a list in its one written form; throws FileListError for anything else.
FileList parse_file_list(QByteArrayView text);

// Where the launcher keeps the list of the installed version, and which version it is of: the
// list of the version it came from decides what a new version has dropped.
struct InstalledList {
    int version = 0;
    FileList list;
};
QByteArray installed_list_text(const InstalledList &installed);
// Nothing when the text is not one installed_list_text() writes.
std::optional<InstalledList> parse_installed_list(QByteArrayView text);

} // namespace updater
