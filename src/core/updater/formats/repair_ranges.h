#pragma once

#include <optional>

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QList>

#include "updater/formats/zip_directory.h"

namespace updater {

// A repair reads a package's central directory by range only when it is no larger than this
// bound per file of the list it repairs against (records of our packages take a tenth of it),
// and never larger than REPAIR_DIRECTORY_LIMIT; one within the end that is read first always
// counts.
inline constexpr qint64 REPAIR_DIRECTORY_BYTES_PER_FILE = 1024;
inline constexpr qint64 REPAIR_DIRECTORY_LIMIT = 4 * 1024 * 1024;

// The most bytes of central directory a repair against a list of `listed_files` files reads by
// range.
qint64 repair_directory_limit(qsizetype listed_files);

// One member a repair takes by range: its local header and its compressed bytes, no more.
struct MemberRange {
    ZipMember member;
    qint64 first = 0;  // where its local header starts
    qint64 length = 0; // asked for first: its local header as its central record implies and
                       // its compressed bytes
    qint64 limit = 0;  // where the next member or the directory starts, which it never reaches
};

// The ranges of the members named in `listed` (names as stored, with the sizes the list gives
// them) of the package of `package_size` bytes whose central directory, at `directory_offset`,
// lists `members`; in the order of the directory. Nothing when the directory cannot be read by
// range: a member that starts at or past the directory, two members whose bytes (a local header
// at least as long as the name, and the compressed size) overlap, a listed name found twice, or
// one whose declared size is not its listed size. The ranges lie apart, below the directory,
// and so within the package.
std::optional<QList<MemberRange>> repair_ranges(const QList<ZipMember> &members,
                                                qint64 directory_offset, qint64 package_size,
                                                const QHash<QByteArray, qint64> &listed);

// The length of the bytes of `range`'s member, from its local header on, whose fixed part is
// `fixed`: the header itself and the compressed bytes. Nothing when `fixed` is not the local
// header of that member (its name's length and, where it writes them, its sizes are the central
// record's) or the bytes would reach its limit.
std::optional<qint64> member_length(QByteArrayView fixed, const MemberRange &range);

} // namespace updater
