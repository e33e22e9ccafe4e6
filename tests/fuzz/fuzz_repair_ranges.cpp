// The ranges a repair asks for, from a central directory a hostile server could send and the
// signed list's names and sizes: refused, or ranges that lie apart, below the directory and
// within the package, of listed members of their listed size; a member's local header, whatever
// it says, ends the member before its limit.
//
// The input: the package's size and the directory's offset (8 bytes each, little-endian), which
// of the first 32 members the list names and which of those it gives another size (4 bytes
// each), then the directory.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <QHash>
#include <QtEndian>

#include "updater/formats/repair_ranges.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    constexpr std::size_t HEAD = 8 + 8 + 4 + 4;
    if (size < HEAD)
        return 0;
    const qint64 package_size = qFromLittleEndian<qint64>(data) & 0x7fffffffffffffff;
    const qint64 directory_offset = qFromLittleEndian<qint64>(data + 8) & 0x7fffffffffffffff;
    const quint32 listed_mask = qFromLittleEndian<quint32>(data + 16);
    const quint32 other_size_mask = qFromLittleEndian<quint32>(data + 20);
    const QByteArrayView directory(reinterpret_cast<const char *>(data + HEAD),
                                   static_cast<qsizetype>(size - HEAD));
    const std::optional<QList<updater::ZipMember>> members =
        updater::parse_zip_directory(directory);
    if (!members)
        return 0;
    QHash<QByteArray, qint64> listed;
    for (qsizetype i = 0; i < std::min<qsizetype>(members->size(), 32); ++i) {
        const updater::ZipMember &member = members->at(i);
        if ((listed_mask >> i) & 1)
            listed.insert(member.name, member.size ^ ((other_size_mask >> i) & 1));
    }
    const std::optional<QList<updater::MemberRange>> ranges =
        updater::repair_ranges(*members, directory_offset, package_size, listed);
    if (!ranges)
        return 0;
    if (directory_offset > package_size)
        __builtin_trap();
    qint64 total = 0;
    QList<std::pair<qint64, qint64>> spans;
    for (const updater::MemberRange &range : *ranges) {
        if (!listed.contains(range.member.name)
            || listed.value(range.member.name) != range.member.size || range.first < 0
            || range.length < updater::ZIP_LOCAL_HEADER_SIZE
            || range.length > range.limit - range.first || range.limit > directory_offset)
            __builtin_trap();
        total += range.length;
        spans.append({range.first, range.limit});
        // The member's own local header, as its central record implies it.
        QByteArray fixed = range.member.central_record.sliced(6, 26);
        fixed.prepend("PK\x03\x04");
        if (const std::optional<qint64> length = updater::member_length(fixed, range);
            length
            && (*length < updater::ZIP_LOCAL_HEADER_SIZE || *length > range.limit - range.first))
            __builtin_trap();
    }
    std::sort(spans.begin(), spans.end());
    for (qsizetype i = 1; i < spans.size(); ++i) {
        if (spans[i].first < spans[i - 1].second)
            __builtin_trap();
    }
    if (total > package_size)
        __builtin_trap();
    return 0;
}
