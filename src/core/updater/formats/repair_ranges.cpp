#include "updater/formats/repair_ranges.h"

#include <algorithm>

#include <QSet>
#include <QtEndian>

namespace updater {
namespace {

constexpr quint16 DATA_DESCRIPTOR = 0x0008;
constexpr quint32 ZIP64_MARK = 0xffffffff;

// Whether a size the local header writes agrees with the one its central record declares: the
// same, or left to its ZIP64 field, or to a data descriptor after the data.
bool agrees(quint32 written, qint64 declared, quint16 flags)
{
    return written == declared || written == ZIP64_MARK
           || (written == 0 && (flags & DATA_DESCRIPTOR) != 0);
}

} // namespace

qint64 repair_directory_limit(qsizetype listed_files)
{
    return std::min<qint64>(listed_files, REPAIR_DIRECTORY_LIMIT / REPAIR_DIRECTORY_BYTES_PER_FILE)
           * REPAIR_DIRECTORY_BYTES_PER_FILE;
}

std::optional<QList<MemberRange>> repair_ranges(const QList<ZipMember> &members,
                                                qint64 directory_offset, qint64 package_size,
                                                const QHash<QByteArray, qint64> &listed)
{
    if (directory_offset < 0 || directory_offset > package_size)
        return std::nullopt;
    // Every member ends before the next start, the directory's the last of them.
    QList<qint64> starts;
    starts.reserve(members.size() + 1);
    for (const ZipMember &member : members) {
        if (member.local_offset < 0 || member.local_offset >= directory_offset)
            return std::nullopt;
        starts.append(member.local_offset);
    }
    std::sort(starts.begin(), starts.end());
    if (std::adjacent_find(starts.cbegin(), starts.cend()) != starts.cend())
        return std::nullopt;
    starts.append(directory_offset);

    QList<MemberRange> ranges;
    QSet<QByteArray> taken;
    for (const ZipMember &member : members) {
        // Never the end: every member starts below the directory.
        const qint64 limit = *std::upper_bound(starts.cbegin(), starts.cend(), member.local_offset);
        const qint64 room = limit - member.local_offset;
        const qint64 least_header = ZIP_LOCAL_HEADER_SIZE + member.name.size();
        if (member.compressed_size < 0 || room < least_header
            || member.compressed_size > room - least_header)
            return std::nullopt;
        const auto size = listed.constFind(member.name);
        if (size == listed.cend())
            continue;
        if (taken.contains(member.name) || member.size != *size)
            return std::nullopt;
        taken.insert(member.name);
        // The local header mostly has the central record's extra field.
        const qint64 extra_size =
            member.central_record.size() >= 32
                ? qFromLittleEndian<quint16>(member.central_record.data() + 30)
                : 0;
        const qint64 header = least_header + extra_size;
        const qint64 length =
            member.compressed_size > room - header ? room : header + member.compressed_size;
        ranges.append({member, member.local_offset, length, limit});
    }
    return ranges;
}

std::optional<qint64> member_length(QByteArrayView fixed, const MemberRange &range)
{
    const std::optional<ZipLocalHeader> header = read_zip_local_header(fixed);
    if (!header || header->name_size != range.member.name.size()
        || !agrees(header->compressed_size, range.member.compressed_size, header->flags)
        || !agrees(header->size, range.member.size, header->flags))
        return std::nullopt;
    const qint64 room = range.limit - range.first;
    if (header->header_size > room || range.member.compressed_size > room - header->header_size)
        return std::nullopt;
    return header->header_size + range.member.compressed_size;
}

} // namespace updater
