#include "updater/formats/zip_directory.h"

#include <algorithm>
#include <limits>

#include <QSet>
#include <QtEndian>

#include "updater/formats/file_list.h"

namespace updater {
namespace {

constexpr quint32 END_SIGNATURE = 0x06054b50;
constexpr quint32 END64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr quint32 END64_SIGNATURE = 0x06064b50;
constexpr quint32 CENTRAL_SIGNATURE = 0x02014b50;
constexpr quint32 LOCAL_SIGNATURE = 0x04034b50;
constexpr qint64 END_SIZE = 22;
constexpr qint64 END64_LOCATOR_SIZE = 20;
constexpr qint64 END64_SIZE = 56;
constexpr qint64 CENTRAL_SIZE = 46;
constexpr quint32 ZIP64_MARK = 0xffffffff;
constexpr quint16 ZIP64_EXTRA = 0x0001;

quint16 u16(QByteArrayView bytes, qsizetype at)
{
    return qFromLittleEndian<quint16>(bytes.data() + at);
}

quint32 u32(QByteArrayView bytes, qsizetype at)
{
    return qFromLittleEndian<quint32>(bytes.data() + at);
}

quint64 u64(QByteArrayView bytes, qsizetype at)
{
    return qFromLittleEndian<quint64>(bytes.data() + at);
}

void put16(QByteArray &bytes, quint16 value)
{
    char raw[2];
    qToLittleEndian(value, raw);
    bytes.append(raw, 2);
}

void put32(QByteArray &bytes, quint32 value)
{
    char raw[4];
    qToLittleEndian(value, raw);
    bytes.append(raw, 4);
}

void put64(QByteArray &bytes, quint64 value)
{
    char raw[8];
    qToLittleEndian(value, raw);
    bytes.append(raw, 8);
}

// The values of a central record that its ZIP64 extra field may hold instead, in the order the
// field holds them, and where the record keeps each of its own.
enum Zip64Value { SIZE_VALUE, COMPRESSED_SIZE_VALUE, OFFSET_VALUE };
constexpr qsizetype PLAIN_AT[] = {24, 20, 42};

// Where the ZIP64 extra field of the central record `record` holds `value`, or -1 when it has
// no room for it.
qsizetype zip64_value_at(QByteArrayView record, Zip64Value value)
{
    const qsizetype name_size = u16(record, 28);
    const qsizetype extra_size = u16(record, 30);
    qsizetype at = CENTRAL_SIZE + name_size;
    const qsizetype end = at + extra_size;
    while (at + 4 <= end) {
        const quint16 id = u16(record, at);
        const qsizetype size = u16(record, at + 2);
        if (at + 4 + size > end)
            return -1;
        if (id == ZIP64_EXTRA) {
            // The field holds only the values the record itself marks as ZIP64.
            qsizetype field = at + 4;
            for (int before = SIZE_VALUE; before < value; ++before) {
                if (u32(record, PLAIN_AT[before]) == ZIP64_MARK)
                    field += 8;
            }
            return field + 8 <= at + 4 + size ? field : -1;
        }
        at += 4 + size;
    }
    return -1;
}

// `value` as the central record `record` declares it; nothing when it marks it as ZIP64 and
// its ZIP64 field lacks it, or when it is too large to be a size or an offset.
std::optional<qint64> declared_value(QByteArrayView record, Zip64Value value)
{
    const quint32 plain = u32(record, PLAIN_AT[value]);
    if (plain != ZIP64_MARK)
        return plain;
    const qsizetype field = zip64_value_at(record, value);
    if (field < 0 || u64(record, field) > quint64(std::numeric_limits<qint64>::max()))
        return std::nullopt;
    return static_cast<qint64>(u64(record, field));
}

} // namespace

std::optional<ZipDirectoryPlace> find_zip_directory(QByteArrayView tail, qint64 archive_size)
{
    const qint64 tail_start = archive_size - tail.size();
    for (qsizetype at = tail.size() - END_SIZE; at >= 0; --at) {
        if (u32(tail, at) != END_SIGNATURE || at + END_SIZE + u16(tail, at + 20) != tail.size())
            continue;
        ZipDirectoryPlace place{u32(tail, at + 16), u32(tail, at + 12), u16(tail, at + 10)};
        const bool zip64 =
            place.offset == ZIP64_MARK || place.size == ZIP64_MARK || place.entries == 0xffff;
        if (zip64) {
            const qsizetype locator = at - END64_LOCATOR_SIZE;
            if (locator < 0 || u32(tail, locator) != END64_LOCATOR_SIGNATURE)
                return std::nullopt;
            const qint64 record = static_cast<qint64>(u64(tail, locator + 8)) - tail_start;
            if (record < 0 || record + END64_SIZE > locator || u32(tail, record) != END64_SIGNATURE)
                return std::nullopt;
            place = {static_cast<qint64>(u64(tail, record + 48)),
                     static_cast<qint64>(u64(tail, record + 40)),
                     static_cast<qint64>(u64(tail, record + 32))};
        }
        // ZIP64 values may be anything: compared without a sum, which could overflow.
        if (place.offset < 0 || place.size < 0 || place.offset > archive_size
            || place.size > archive_size - place.offset)
            return std::nullopt;
        return place;
    }
    return std::nullopt;
}

std::optional<QList<ZipMember>> parse_zip_directory(QByteArrayView directory)
{
    QList<ZipMember> members;
    qsizetype at = 0;
    while (at < directory.size()) {
        if (at + CENTRAL_SIZE > directory.size() || u32(directory, at) != CENTRAL_SIGNATURE)
            return std::nullopt;
        const qsizetype size = CENTRAL_SIZE + u16(directory, at + 28) + u16(directory, at + 30)
                               + u16(directory, at + 32);
        if (at + size > directory.size())
            return std::nullopt;
        const QByteArrayView record = directory.sliced(at, size);
        const std::optional<qint64> offset = declared_value(record, OFFSET_VALUE);
        const std::optional<qint64> member_size = declared_value(record, SIZE_VALUE);
        const std::optional<qint64> compressed_size = declared_value(record, COMPRESSED_SIZE_VALUE);
        if (!offset || !member_size || !compressed_size)
            return std::nullopt;
        members.append({record.sliced(CENTRAL_SIZE, u16(record, 28)).toByteArray(), *offset,
                        record.toByteArray(), *member_size, *compressed_size});
        at += size;
    }
    return members;
}

std::optional<ZipLocalHeader> read_zip_local_header(QByteArrayView fixed)
{
    if (fixed.size() < ZIP_LOCAL_HEADER_SIZE || u32(fixed, 0) != LOCAL_SIGNATURE)
        return std::nullopt;
    return ZipLocalHeader{.header_size = ZIP_LOCAL_HEADER_SIZE + u16(fixed, 26) + u16(fixed, 28),
                          .flags = u16(fixed, 6),
                          .compressed_size = u32(fixed, 18),
                          .size = u32(fixed, 22),
                          .name_size = u16(fixed, 26)};
}

std::optional<QList<ZipMember>> zip_end_members(QByteArrayView end, qint64 archive_size)
{
    const qint64 end_offset = archive_size - end.size();
    const std::optional<ZipDirectoryPlace> place = find_zip_directory(end, archive_size);
    if (!place || place->offset < end_offset)
        return std::nullopt;
    return parse_zip_directory(end.sliced(place->offset - end_offset, place->size));
}

bool zip_members_are_listed(const QList<ZipMember> &members, const FileList &list)
{
    constexpr quint16 UTF8_NAME = 0x0800;
    QSet<QByteArray> seen;
    for (const ZipMember &member : members) {
        const QByteArrayView record = member.central_record;
        // Without its flag a name is code page 437, which a reader decodes into other text.
        const bool utf8 = (u16(record, 8) & UTF8_NAME) != 0;
        if (!utf8 && std::any_of(member.name.cbegin(), member.name.cend(), [](char c) {
                return static_cast<unsigned char>(c) >= 0x80;
            }))
            return false;
        if (member.name.endsWith('/')) {
            if (member.size != 0 || !list.has_folder(QString::fromUtf8(member.name.chopped(1))))
                return false;
            continue;
        }
        const std::optional<ListedFile> listed = list.find(QString::fromUtf8(member.name));
        if (!listed || listed->path.toUtf8() != member.name || listed->size != member.size
            || seen.contains(member.name))
            return false;
        seen.insert(member.name);
    }
    return true;
}

std::optional<QByteArray> zip_end_of_members(const QList<ZipMember> &members,
                                             const QList<qint64> &offsets, qint64 directory_offset)
{
    QByteArray directory;
    for (qsizetype i = 0; i < members.size(); ++i) {
        const qint64 offset = offsets[i];
        QByteArray record = members[i].central_record;
        if (u32(record, PLAIN_AT[OFFSET_VALUE]) == ZIP64_MARK) {
            const qsizetype field = zip64_value_at(record, OFFSET_VALUE);
            if (field < 0)
                return std::nullopt;
            qToLittleEndian(static_cast<quint64>(offset), record.data() + field);
        } else if (offset < ZIP64_MARK) {
            qToLittleEndian(static_cast<quint32>(offset), record.data() + PLAIN_AT[OFFSET_VALUE]);
        } else {
            return std::nullopt;
        }
        directory += record;
    }
    QByteArray archive = directory;
    const bool zip64 = directory_offset >= ZIP64_MARK || directory.size() >= ZIP64_MARK
                       || members.size() >= 0xffff;
    if (zip64) {
        const qint64 record_offset = directory_offset + archive.size();
        put32(archive, END64_SIGNATURE);
        put64(archive, END64_SIZE - 12);
        put16(archive, 45); // made by: version 4.5
        put16(archive, 45); // needed to extract
        put32(archive, 0);  // this disk
        put32(archive, 0);  // the directory's disk
        put64(archive, members.size());
        put64(archive, members.size());
        put64(archive, directory.size());
        put64(archive, directory_offset);
        put32(archive, END64_LOCATOR_SIGNATURE);
        put32(archive, 0);
        put64(archive, record_offset);
        put32(archive, 1);
    }
    put32(archive, END_SIGNATURE);
    put16(archive, 0);
    put16(archive, 0);
    put16(archive, zip64 ? 0xffff : static_cast<quint16>(members.size()));
    put16(archive, zip64 ? 0xffff : static_cast<quint16>(members.size()));
    put32(archive, zip64 ? ZIP64_MARK : static_cast<quint32>(directory.size()));
    put32(archive, zip64 ? ZIP64_MARK : static_cast<quint32>(directory_offset));
    put16(archive, 0);
    return archive;
}

std::pair<QByteArray, ZipMember> zip_member_headers(const CompressedMember &member)
{
    const bool zip64 =
        member.zip64 || member.size >= ZIP64_MARK || member.compressed_size >= ZIP64_MARK;
    const quint16 needed = zip64 ? 45 : 20;
    constexpr quint16 UTF8_NAME = 0x0800;
    constexpr quint16 DOS_DATE_1980 = 0x0021; // dates in packages are not applied
    // Both sizes go into the ZIP64 field whenever one needs it, in the order the format gives.
    QByteArray extra;
    if (zip64) {
        put16(extra, ZIP64_EXTRA);
        put16(extra, 16);
        put64(extra, static_cast<quint64>(member.size));
        put64(extra, static_cast<quint64>(member.compressed_size));
    }
    const auto common = [&](QByteArray &record) {
        put16(record, needed);
        put16(record, UTF8_NAME);
        put16(record, member.method);
        put16(record, 0); // time
        put16(record, DOS_DATE_1980);
        put32(record, member.crc32);
        put32(record, zip64 ? ZIP64_MARK : static_cast<quint32>(member.compressed_size));
        put32(record, zip64 ? ZIP64_MARK : static_cast<quint32>(member.size));
        put16(record, static_cast<quint16>(member.name.size()));
        put16(record, static_cast<quint16>(extra.size()));
    };
    QByteArray local;
    put32(local, LOCAL_SIGNATURE);
    common(local);
    local += member.name;
    local += extra;
    QByteArray central;
    put32(central, CENTRAL_SIGNATURE);
    put16(central, 45); // made by: version 4.5
    common(central);
    put16(central, 0); // comment
    put16(central, 0); // disk
    put16(central, 0); // internal attributes
    put32(central, 0); // external attributes
    put32(central, 0); // the local header's offset
    central += member.name;
    central += extra;
    return {local, ZipMember{member.name, 0, central, member.size, member.compressed_size}};
}

} // namespace updater
