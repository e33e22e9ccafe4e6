#pragma once

// Archives made byte by byte, small, declaring whatever a test makes them declare: what a hostile
// server may hand the launcher in place of a package's bytes, and what no ZIP tool writes (members
// whose data is not what their headers say, directories whose records point at other members' or
// past the directory, ends forged to stand beside a genuine body). Plain records only, no ZIP64.

#include <functional>
#include <optional>
#include <utility>

#include <bzlib.h>
#include <zlib.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include "updater/formats/zip_directory.h"

namespace crafted_zip {

constexpr quint16 STORED = 0;
constexpr quint16 DEFLATED = 8;
constexpr quint16 BZIP2 = 12;

// One member: its data as stored after the local header and what its headers say of it.
struct Member {
    QByteArray name;
    QByteArray data;
    quint16 method = STORED;
    quint32 crc = 0;
    qint64 size = 0; // uncompressed, as both headers declare it
    // Declared in place of where the local header is written and of the data's length.
    std::optional<qint64> local_offset = {};
    std::optional<qint64> compressed_size = {};
};

// Where the end record says the central directory is, in place of where it is written.
struct End {
    std::optional<qint64> offset = {};
    std::optional<qint64> size = {};
};

inline quint32 crc_of(QByteArrayView data)
{
    return static_cast<quint32>(crc32_z(0, reinterpret_cast<const Bytef *>(data.data()),
                                        static_cast<z_size_t>(data.size())));
}

// `data` as raw deflate, the way a ZIP member holds it.
inline QByteArray deflated(QByteArrayView data)
{
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    QByteArray out(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(data.size()))),
                   Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(static_cast<qsizetype>(stream.total_out));
    deflateEnd(&stream);
    return out;
}

// `size` zero bytes as one bzip2 stream: a few bytes a megabyte, decoded by libzip itself.
inline QByteArray bzip2_zeros(qint64 size)
{
    const QByteArray zeros(static_cast<qsizetype>(size), '\0');
    QByteArray out(static_cast<qsizetype>(size / 1000 + 1024), Qt::Uninitialized);
    auto length = static_cast<unsigned int>(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char *>(zeros.data()),
                                 static_cast<unsigned int>(zeros.size()), 9, 0, 0)
        != BZ_OK)
        return {};
    out.resize(static_cast<qsizetype>(length));
    return out;
}

// A member whose headers tell the truth of `content`.
inline Member member(const QByteArray &name, const QByteArray &content, quint16 method = DEFLATED)
{
    return {name, method == DEFLATED ? deflated(content) : content, method, crc_of(content),
            content.size()};
}

// A member whose headers say `size` bytes of the given CRC, and whose data is `raw` as `method`.
inline Member claiming(const QByteArray &name, qint64 size, QByteArray raw, quint16 method)
{
    return {name, std::move(raw), method, 0, size};
}

// The local headers and data of `members`, starting at `base` in their archive, then a central
// directory and the end records. Each entry of `listed` is a central record: a member's headers,
// and which of `members` its record points at (overlapping members point at one).
inline QByteArray zip_bytes(const QList<Member> &members,
                            const QList<std::pair<Member, int>> &listed, qint64 base = 0)
{
    QByteArray bytes;
    QList<qint64> starts;
    for (const Member &m : members) {
        starts.append(base + bytes.size());
        bytes += updater::zip_member_headers({.name = m.name,
                                              .method = m.method,
                                              .crc32 = m.crc,
                                              .compressed_size = m.data.size(),
                                              .size = m.size})
                     .first;
        bytes += m.data;
    }
    QList<updater::ZipMember> records;
    QList<qint64> offsets;
    for (const auto &[m, at] : listed) {
        records.append(updater::zip_member_headers({.name = m.name,
                                                    .method = m.method,
                                                    .crc32 = m.crc,
                                                    .compressed_size = m.data.size(),
                                                    .size = m.size})
                           .second);
        offsets.append(starts.value(at));
    }
    return bytes + updater::zip_end_of_members(records, offsets, base + bytes.size()).value();
}

// An archive of `members`, each listed once, in order.
inline QByteArray zip_bytes(const QList<Member> &members, qint64 base = 0)
{
    QList<std::pair<Member, int>> listed;
    for (int i = 0; i < members.size(); ++i)
        listed.append({members[i], i});
    return zip_bytes(members, listed, base);
}

// `genuine` with its last bytes replaced by those `make` gives for the offset they start at: a
// forged end beside a genuine body, of the genuine package's size.
inline QByteArray with_end(const QByteArray &genuine,
                           const std::function<QByteArray(qint64 base)> &make)
{
    const qsizetype size = make(0).size();
    return genuine.left(genuine.size() - size) + make(genuine.size() - size);
}

// A stored member of `bytes`, as a packer writes it.
inline Member stored(const QByteArray &name, const QByteArray &bytes)
{
    return {name, bytes, STORED, crc_of(bytes), bytes.size()};
}

inline void put(QByteArray &out, quint64 value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.append(static_cast<char>((value >> (8 * i)) & 0xff));
}

// `members` one after the other from the start, zeros up to `size` bytes in all when given,
// their central directory and the end record.
inline QByteArray archive(const QList<Member> &members, qint64 size = 0, const End &end = {})
{
    QByteArray bytes;
    QByteArray directory;
    for (const Member &member : members) {
        const qint64 written_at = bytes.size();
        const qint64 compressed = member.compressed_size.value_or(member.data.size());
        const auto common = [&](QByteArray &out) {
            put(out, 20, 2); // needed to extract
            put(out, 0, 2);  // flags
            put(out, member.method, 2);
            put(out, 0, 2);    // time
            put(out, 0x21, 2); // date
            put(out, member.crc, 4);
            put(out, static_cast<quint64>(compressed), 4);
            put(out, static_cast<quint64>(member.size), 4);
            put(out, static_cast<quint64>(member.name.size()), 2);
            put(out, 0, 2); // extra field
        };
        put(bytes, 0x04034b50, 4);
        common(bytes);
        bytes += member.name + member.data;
        put(directory, 0x02014b50, 4);
        put(directory, 20, 2); // made by
        common(directory);
        put(directory, 0, 2); // comment
        put(directory, 0, 2); // disk
        put(directory, 0, 2); // internal attributes
        put(directory, 0, 4); // external attributes
        put(directory, static_cast<quint64>(member.local_offset.value_or(written_at)), 4);
        directory += member.name;
    }
    constexpr qint64 END_SIZE = 22;
    if (size > 0)
        bytes += QByteArray(size - bytes.size() - directory.size() - END_SIZE, '\0');
    const qint64 directory_at = bytes.size();
    bytes += directory;
    put(bytes, 0x06054b50, 4);
    put(bytes, 0, 4); // disks
    put(bytes, static_cast<quint64>(members.size()), 2);
    put(bytes, static_cast<quint64>(members.size()), 2);
    put(bytes, static_cast<quint64>(end.size.value_or(directory.size())), 4);
    put(bytes, static_cast<quint64>(end.offset.value_or(directory_at)), 4);
    put(bytes, 0, 2); // comment
    return bytes;
}

} // namespace crafted_zip
