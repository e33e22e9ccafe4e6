// A package's end as a hostile server could send it: its end records are found or not, its
// central directory read or refused; what is read, rebuilt as the directory of an archive of
// those members alone, reads back as the same members at their new places.
#include <cstddef>
#include <cstdint>

#include "updater/formats/zip_directory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView archive(reinterpret_cast<const char *>(data),
                                 static_cast<qsizetype>(size));
    if (const std::optional<updater::ZipLocalHeader> local =
            updater::read_zip_local_header(archive);
        local && local->header_size < updater::ZIP_LOCAL_HEADER_SIZE + local->name_size)
        __builtin_trap();
    const QByteArrayView tail = archive.last(std::min<qsizetype>(size, updater::ZIP_TAIL_SIZE));
    const std::optional<updater::ZipDirectoryPlace> place =
        updater::find_zip_directory(tail, archive.size());
    if (!place)
        return 0;
    if (place->offset < 0 || place->size < 0 || place->offset + place->size > archive.size())
        __builtin_trap();
    const std::optional<QList<updater::ZipMember>> members =
        updater::parse_zip_directory(archive.sliced(place->offset, place->size));
    if (!members)
        return 0;
    QList<qint64> offsets;
    for (qsizetype i = 0; i < members->size(); ++i) {
        const updater::ZipMember &member = members->at(i);
        if (member.local_offset < 0 || member.size < 0 || member.compressed_size < 0)
            __builtin_trap();
        offsets.append(i * 64);
    }
    const qint64 directory_offset = members->size() * 64;
    const std::optional<QByteArray> end =
        updater::zip_end_of_members(*members, offsets, directory_offset);
    // Every offset written here fits in the record as it was read.
    if (!end)
        __builtin_trap();
    const std::optional<updater::ZipDirectoryPlace> rebuilt =
        updater::find_zip_directory(*end, directory_offset + end->size());
    if (!rebuilt || rebuilt->offset != directory_offset || rebuilt->entries != members->size())
        __builtin_trap();
    const std::optional<QList<updater::ZipMember>> again =
        updater::parse_zip_directory(QByteArrayView(*end).first(rebuilt->size));
    if (!again || again->size() != members->size())
        __builtin_trap();
    for (qsizetype i = 0; i < members->size(); ++i) {
        const updater::ZipMember &before = members->at(i);
        const updater::ZipMember &after = again->at(i);
        if (after.name != before.name || after.local_offset != offsets[i]
            || after.size != before.size || after.compressed_size != before.compressed_size
            || after.central_record.size() != before.central_record.size())
            __builtin_trap();
    }
    return 0;
}
