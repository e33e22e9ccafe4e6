#include "updater/install/zip_names.h"

#include <algorithm>

#include <QFile>

#include "fs/path_text.h"

namespace updater {
namespace {

quint64 little_endian(const QByteArray &bytes, qsizetype at, int size)
{
    quint64 value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

} // namespace

std::optional<NamesWithNul> names_with_nul(const std::filesystem::path &zip_path)
{
    QFile file(fs::to_qstring(zip_path));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return names_with_nul(static_cast<quint64>(file.size()), [&](quint64 offset, quint64 size) {
        if (offset > quint64(file.size()) || size > quint64(file.size()) - offset
            || !file.seek(static_cast<qint64>(offset)))
            return QByteArray();
        QByteArray bytes = file.read(static_cast<qint64>(size));
        return quint64(bytes.size()) == size ? bytes : QByteArray();
    });
}

std::optional<NamesWithNul> names_with_nul(quint64 size, const ArchiveBytes &read_at)
{
    if (size < 22)
        return std::nullopt;
    // The end record lies within the last 22 bytes plus the longest comment.
    const quint64 tail_size = std::min<quint64>(size, 22 + 65535);
    const QByteArray tail = read_at(size - tail_size, tail_size);
    const qsizetype end = tail.lastIndexOf(QByteArrayView("PK\x05\x06", 4));
    if (end < 0 || end + 22 > tail.size())
        return std::nullopt;
    quint64 count = little_endian(tail, end + 10, 2);
    quint64 directory = little_endian(tail, end + 16, 4);
    if (count == 0xFFFF || directory == 0xFFFFFFFF) {
        // ZIP64: a locator just before the end record names the ZIP64 end record.
        if (end < 20 || tail.mid(end - 20, 4) != QByteArrayView("PK\x06\x07", 4))
            return std::nullopt;
        const QByteArray record = read_at(little_endian(tail, end - 20 + 8, 8), 56);
        if (record.size() != 56 || !record.startsWith(QByteArrayView("PK\x06\x06", 4)))
            return std::nullopt;
        count = little_endian(record, 32, 8);
        directory = little_endian(record, 48, 8);
    }
    NamesWithNul found;
    found.members = count;
    quint64 at = directory;
    for (quint64 i = 0; i < count; ++i) {
        const QByteArray header = read_at(at, 46);
        if (header.size() != 46 || !header.startsWith(QByteArrayView("PK\x01\x02", 4)))
            return std::nullopt;
        const quint64 name_size = little_endian(header, 28, 2);
        const quint64 rest =
            name_size + little_endian(header, 30, 2) + little_endian(header, 32, 2);
        const QByteArray name = read_at(at + 46, name_size);
        if (quint64(name.size()) != name_size)
            return std::nullopt;
        if (const qsizetype nul = name.indexOf('\0'); nul >= 0)
            found.names.push_back(
                {i, {name.first(nul), (little_endian(header, 8, 2) & 0x0800) != 0}});
        at += 46 + rest;
    }
    return found;
}

} // namespace updater
