#pragma once

#include <filesystem>
#include <optional>

#include <QHash>
#include <QList>
#include <QStringList>

#include "updater/formats/file_list.h"
#include "updater/formats/update_entry.h"

namespace publish {

// The folder of the update directory where the tool keeps what it needs of the latest version
// between runs. No launcher asks for it and no entry names it: it is neither served, uploaded
// nor pruned.
inline constexpr char TREE_CACHE_FOLDER[] = ".brennoch-publish.cache";

// What `add` needs of the latest published tree, so that it costs the change and not the
// history: a copy of each of its files, named by its digest, and the size and modification time
// each file had in the operator's tree when it was published. It is only ever an aid: each copy
// is checked against the digest the latest list names before its bytes are used, a recorded
// time counts only for a file that the latest list holds as recorded, and what is missing or
// wrong is made again from installing the history.
class TreeCache {
public:
    explicit TreeCache(const std::filesystem::path &update_dir);

    // The list of `members` below `tree`. When `tree` is the folder published last, a file whose
    // size and modification time are the ones recorded when it was published, that time lying
    // well before the record was written, and which `latest` lists with the digest recorded
    // then, keeps that digest unread; the others are hashed, on every core.
    updater::FileList list_of_tree(const std::filesystem::path &tree, const QStringList &members,
                                   const std::optional<updater::FileList> &latest);

    // Where the bytes of `file`, one of the files of `latest` (the tree of the last of
    // `entries`), are: its copy, checked against the digest. When the cache does not hold it as
    // listed, the whole cache is made again from installing the history first. Throws
    // std::runtime_error.
    std::filesystem::path file_of(const updater::ListedFile &file,
                                  const QList<updater::UpdateEntry> &entries,
                                  const updater::FileList &latest);

    // Copies the files of `list` into the empty folder `tree`, each checked against its digest
    // on every core; false when the cache does not hold them all as listed.
    bool copy_to(const updater::FileList &list, const std::filesystem::path &tree) const;

    // Takes in a copy of each file of `list` below `tree` that it does not hold yet: before the
    // index names the version `list` is the tree of.
    void take(const std::filesystem::path &tree, const updater::FileList &list);

    // Once the index names the version `list` is the tree of: records the size and time of each
    // file below `tree` (the operator's tree, as list_of_tree found it before reading it and
    // still finds it; none for a tree the tool made), and lets go of every copy that neither
    // `list` nor the tree `check` keeps for its next run names.
    void settle(const std::optional<std::filesystem::path> &tree, const updater::FileList &list);

private:
    struct Seen {
        qint64 size = 0;
        qint64 modified = 0; // nanoseconds of the file system's clock

        friend bool operator==(const Seen &, const Seen &) = default;
    };
    static std::optional<Seen> seen(const std::filesystem::path &file);

    std::filesystem::path object(const updater::Sha256Digest &digest) const;
    bool holds(const updater::FileList &list) const;
    void rebuild(const QList<updater::UpdateEntry> &entries, const updater::FileList &latest);

    std::filesystem::path update_dir_;
    std::filesystem::path folder_;
    QHash<QString, Seen> seen_; // what list_of_tree found, before it read
    bool checked_ = false;      // whether it was found to hold the latest tree in this run
};

} // namespace publish
