#pragma once

#include <stdexcept>

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include "updater/formats/file_list.h"
#include "updater/formats/sha256.h"

namespace updater {

// What one version changed in the tree of the version before it, so that a launcher holding the
// earlier list makes the new one from a few lines instead of fetching it whole. Its text, after a
// header, the digests of both lists' texts and then one line per changed file, added files in
// path order, then replaced, then removed:
//
//   brennoch-changes 1
//   from <sha256 of the earlier list>
//   to <sha256 of the new list>
//   add <sha256> <size> <path>
//   replace <sha256> <size> <path>
//   remove <sha256> <size> <path>
//
// An added or replaced file carries what the new list records, a removed one what the earlier
// list recorded. As with file lists, the one written form is the only one read. It is served
// compressed with Zstandard (compressed_change_list).
struct ChangeList {
    Sha256Digest from;
    Sha256Digest to;
    QList<ListedFile> added;
    QList<ListedFile> replaced;
    QList<ListedFile> removed;
};

class ChangeListError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The changes that make `result` of `base`.
ChangeList changes_between(const FileList &base, const FileList &result);

// The list `changes` makes of `base`, checked all the way: `base` must be the list the changes
// start from (its digest, and every replaced or removed file as recorded, every added one
// absent), and what they make must be the list they end at. Throws ChangeListError otherwise.
FileList apply_changes(const FileList &base, const ChangeList &changes);

// The changes' one written form, and its reader (ChangeListError for anything else).
QByteArray change_list_text(const ChangeList &changes);
ChangeList parse_change_list(QByteArrayView text);

// The written form compressed as it is served, and its reader: the compressed bytes must state
// their length, which may not exceed `limit`, before anything is decompressed. Throws
// ChangeListError.
QByteArray compressed_change_list(const ChangeList &changes);
ChangeList read_compressed_change_list(QByteArrayView bytes, qint64 limit);

} // namespace updater
