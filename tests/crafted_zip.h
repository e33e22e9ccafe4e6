#pragma once

#include <optional>

#include <QByteArray>
#include <QList>

#include <zlib.h>

// ZIP archives written byte by byte, declaring whatever a test makes them declare: what a hostile
// server may hand the launcher in place of a package's bytes. Plain records only, no ZIP64.
namespace crafted_zip {

struct Member {
    QByteArray name;
    QByteArray data; // as stored after the local header
    quint16 method = 0;
    quint32 crc = 0;
    qint64 size = 0; // declared by both headers
    // Declared in place of where the local header is written and of the data's length.
    std::optional<qint64> local_offset = {};
    std::optional<qint64> compressed_size = {};
};

// Where the end record says the central directory is, in place of where it is written.
struct End {
    std::optional<qint64> offset = {};
    std::optional<qint64> size = {};
};

inline QByteArray deflated(const QByteArray &bytes)
{
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    QByteArray out(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(bytes.size()))),
                   Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.constData()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(static_cast<qsizetype>(stream.total_out));
    deflateEnd(&stream);
    return out;
}

inline quint32 crc_of(const QByteArray &bytes)
{
    return static_cast<quint32>(crc32(0, reinterpret_cast<const Bytef *>(bytes.constData()),
                                      static_cast<uInt>(bytes.size())));
}

// A stored member of `bytes`, as a packer writes it.
inline Member stored(const QByteArray &name, const QByteArray &bytes)
{
    return {name, bytes, 0, crc_of(bytes), bytes.size()};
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
