#pragma once

// Archives made byte by byte, small, for what no ZIP tool writes: members whose data is not what
// their headers say, directories whose records point at other members' data, ends forged to
// stand beside a genuine body.

#include <functional>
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

// One member: its data as stored and what its headers say of it.
struct Member {
    QByteArray name;
    QByteArray raw;
    quint16 method = STORED;
    quint32 crc32 = 0;
    qint64 size = 0; // uncompressed, as declared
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
                                              .crc32 = m.crc32,
                                              .compressed_size = m.raw.size(),
                                              .size = m.size})
                     .first;
        bytes += m.raw;
    }
    QList<updater::ZipMember> records;
    QList<qint64> offsets;
    for (const auto &[m, at] : listed) {
        records.append(updater::zip_member_headers({.name = m.name,
                                                    .method = m.method,
                                                    .crc32 = m.crc32,
                                                    .compressed_size = m.raw.size(),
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

} // namespace crafted_zip
