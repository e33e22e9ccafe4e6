#pragma once

#include <optional>
#include <stdexcept>
#include <vector>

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
// A list of 200,000 files stays small in memory: the paths lie back to back in one block of
// UTF-8, each file holds its size and its digest's 32 bytes beside where its path lies, and a
// ListedFile is made only when one is asked for.
class FileList {
public:
    // The files in path order, each made as it is read.
    class Files {
    public:
        class const_iterator {
        public:
            using value_type = ListedFile;
            using difference_type = qsizetype;
            const_iterator(const FileList *list, qsizetype at) : list_(list), at_(at) {}
            ListedFile operator*() const { return list_->at(at_); }
            const_iterator &operator++()
            {
                ++at_;
                return *this;
            }
            friend bool operator==(const const_iterator &, const const_iterator &) = default;

        private:
            const FileList *list_;
            qsizetype at_;
        };

        explicit Files(const FileList *list) : list_(list) {}
        qsizetype size() const { return list_->size(); }
        bool isEmpty() const { return size() == 0; }
        ListedFile operator[](qsizetype at) const { return list_->at(at); }
        const_iterator begin() const { return {list_, 0}; }
        const_iterator end() const { return {list_, size()}; }
        QList<ListedFile> to_list() const
        {
            QList<ListedFile> files;
            files.reserve(size());
            for (qsizetype i = 0; i < size(); ++i)
                files.append(list_->at(i));
            return files;
        }

    private:
        const FileList *list_;
    };

    FileList() = default;
    // Sorts `files` by path; throws FileListError for a path listed twice or unsafe.
    explicit FileList(QList<ListedFile> files);

    Files files() const { return Files(this); }
    qsizetype size() const { return static_cast<qsizetype>(entries_.size()); }
    ListedFile at(qsizetype at) const;
    // The file at `path` compared as this platform compares names (without regard to letter
    // case on Windows), or nothing.
    std::optional<ListedFile> find(const QString &path) const;
    // Whether any listed file lies below the folder `path`, compared as find() does.
    bool has_folder(const QString &path) const;

    friend bool operator==(const FileList &a, const FileList &b)
    {
        return a.paths_ == b.paths_ && a.entries_ == b.entries_;
    }

private:
    friend FileList parse_file_list(QByteArrayView text);
    friend QByteArray file_list_text(const FileList &list);
    friend Sha256Digest file_list_digest(const FileList &list);

    struct Entry {
        quint32 path_at = 0;
        quint32 path_size = 0;
        qint64 size = 0;
        Sha256Digest sha256;
        friend bool operator==(const Entry &, const Entry &) = default;
    };

    // Adds a file after the last one, in path order; finish() checks the whole list.
    void append(QByteArrayView utf8_path, qint64 size, const Sha256Digest &sha256);
    void finish();
    QByteArrayView path_bytes(const Entry &entry) const
    {
        return QByteArrayView(paths_).sliced(entry.path_at, entry.path_size);
    }
    // The name find() compares: the path itself, or case-folded on Windows.
    QByteArrayView key_of(quint32 at) const;

    QByteArray paths_;
    std::vector<Entry> entries_;
    std::vector<quint32> by_key_; // the entries in the order of their keys' bytes
#ifdef _WIN32
    QByteArray keys_;                  // the case-folded paths, back to back
    std::vector<quint32> key_offsets_; // where each entry's key begins; one more at the end
#endif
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

// The list's one written form, and its SHA-256 (as the index names a list), made line by line.
QByteArray file_list_text(const FileList &list);
Sha256Digest file_list_digest(const FileList &list);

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
