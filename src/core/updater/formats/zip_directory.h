#pragma once

#include <optional>
#include <utility>

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace updater {

class FileList;

// The end of a ZIP archive holds where its central directory lies: these many last bytes always
// hold its end records (the end record with the longest comment, and the ZIP64 locator and
// record before it).
inline constexpr qint64 ZIP_TAIL_SIZE = 22 + 65535 + 20 + 56;

// Where an archive's central directory lies and how many members it lists.
struct ZipDirectoryPlace {
    qint64 offset = 0;
    qint64 size = 0;
    qint64 entries = 0;
};

// One member as the central directory lists it: its name as stored, where its local header
// starts, its central record as it stands (name, extra fields and comment included), and the
// sizes that record declares (from its ZIP64 field where it marks them so).
struct ZipMember {
    QByteArray name;
    qint64 local_offset = 0;
    QByteArray central_record;
    qint64 size = 0;
    qint64 compressed_size = 0;
};

// The fixed part of a member's local header, which says how long the whole header is.
inline constexpr qint64 ZIP_LOCAL_HEADER_SIZE = 30;

// What the fixed part of a local header holds, its sizes as written (a ZIP64 mark or, with a
// data descriptor, zero included).
struct ZipLocalHeader {
    qint64 header_size = 0; // the fixed part, the name and the extra field
    quint16 flags = 0;
    quint32 compressed_size = 0;
    quint32 size = 0;
    qint64 name_size = 0;
};

// The central directory's place, read from `tail`, the last bytes of an archive of
// `archive_size` bytes; nothing when the end records are not there or point outside the archive.
std::optional<ZipDirectoryPlace> find_zip_directory(QByteArrayView tail, qint64 archive_size);

// The members that the central directory `directory` lists; nothing when it is not one.
std::optional<QList<ZipMember>> parse_zip_directory(QByteArrayView directory);

// The local header whose fixed part is `fixed` (ZIP_LOCAL_HEADER_SIZE bytes); nothing when it is
// not one.
std::optional<ZipLocalHeader> read_zip_local_header(QByteArrayView fixed);

// The members that the central directory in `end`, the last bytes of an archive of
// `archive_size` bytes, lists; nothing when `end` does not hold the whole directory and its end
// records, or they are not ones.
std::optional<QList<ZipMember>> zip_end_members(QByteArrayView end, qint64 archive_size);

// Whether `members` are files of `list` alone: each a listed file, at most once, under its very
// path (UTF-8, as flagged, or ASCII) and of its listed uncompressed size, and beside them only
// folders of no size that hold listed files. A version's package holds what changed, so not every
// listed file need be there; what they declare never adds up to more than the list's total.
bool zip_members_are_listed(const QList<ZipMember> &members, const FileList &list);

// The central directory and end records of an archive of `members` alone, whose local headers
// (with their data, as in the original archive) now start at `offsets`, the directory right
// after the last of them at `directory_offset`. The central records are the original ones with
// the new offsets, so every check of the original holds. Nothing when an offset cannot be
// written into a record that has no room for it.
std::optional<QByteArray> zip_end_of_members(const QList<ZipMember> &members,
                                             const QList<qint64> &offsets, qint64 directory_offset);

// A member whose compressed bytes were made elsewhere, as its headers record it.
struct CompressedMember {
    QByteArray name; // UTF-8
    quint16 method = 0;
    quint32 crc32 = 0;
    qint64 compressed_size = 0;
    qint64 size = 0;
    bool zip64 = false; // also when no size needs it
};

// The local header that stands before the compressed bytes of `member` at the start of an
// archive, and the member as its central directory lists it (for `zip_end_of_members`), in
// ZIP64 form when asked or when a size needs it.
std::pair<QByteArray, ZipMember> zip_member_headers(const CompressedMember &member);

} // namespace updater
