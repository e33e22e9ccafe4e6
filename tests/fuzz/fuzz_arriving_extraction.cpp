// A package unpacked while it downloads, as a hostile server could send it: its end read ahead,
// its bytes growing in the file piece by piece, the download ending whole, cut short or
// abandoned. Whatever it holds, the extraction writes below its destination only, only the
// listed files, none past its listed size.
//
// The first byte chooses how the download goes: its low four bits the size of each piece (64
// bytes to 2 MiB), the next two whether it ends whole, stops half way or is abandoned half way.
// The rest is the package. Its list is what libzip reads of its directory, as a publisher's
// list of a package says the same; a directory that is not its list is left to the plain road.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QTemporaryDir>
#include <QThread>

#include <zip.h>

#include "fs/path_text.h"
#include "updater/formats/file_list.h"
#include "updater/formats/zip_directory.h"
#include "updater/install/arriving_package.h"
#include "updater/install/safe_extract.h"
#include "updater/update_error.h"

namespace {

// Beyond this the run would only write zeros for long.
constexpr qint64 LISTED_TOTAL_LIMIT = 16 * 1024 * 1024;
// As the launcher's read ahead: no larger directory is unpacked while it arrives.
constexpr qint64 DIRECTORY_LIMIT = 1024 * 1024;

// The files libzip finds in `archive`, as a list; nothing when they make none.
std::optional<updater::FileList> list_of(const QByteArray &archive)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = zip_source_buffer_create(
        archive.constData(), static_cast<zip_uint64_t>(archive.size()), 0, &error);
    zip_error_fini(&error);
    if (source == nullptr)
        return std::nullopt;
    zip_t *opened = zip_open_from_source(source, ZIP_RDONLY, nullptr);
    if (opened == nullptr) {
        zip_source_free(source);
        return std::nullopt;
    }
    const std::unique_ptr<zip_t, decltype(&zip_discard)> guard(opened, &zip_discard);
    QList<updater::ListedFile> files;
    qint64 total = 0;
    for (zip_int64_t i = 0; i < zip_get_num_entries(opened, 0); ++i) {
        zip_stat_t stat;
        if (zip_stat_index(opened, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_STRICT, &stat) != 0
            || !(stat.valid & ZIP_STAT_NAME) || !(stat.valid & ZIP_STAT_SIZE))
            return std::nullopt;
        const QString name = QString::fromUtf8(stat.name);
        if (name.endsWith(u'/'))
            continue;
        total += static_cast<qint64>(stat.size);
        if (stat.size > static_cast<zip_uint64_t>(LISTED_TOTAL_LIMIT) || total > LISTED_TOTAL_LIMIT)
            return std::nullopt;
        files.append({name, static_cast<qint64>(stat.size), updater::Sha256Digest::of({})});
    }
    try {
        return updater::FileList(files);
    } catch (const updater::FileListError &) {
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    const unsigned choice = data[0];
    const qint64 piece = qint64(64) << (choice & 0x0f);
    const unsigned ending = (choice >> 4) & 3; // 0 whole, 1 cut short, 2 abandoned
    const QByteArray archive(reinterpret_cast<const char *>(data) + 1,
                             static_cast<qsizetype>(size - 1));

    // The end as the launcher reads it ahead: the last bytes, and the directory before them.
    const qint64 tail_start = std::max<qint64>(0, archive.size() - updater::ZIP_TAIL_SIZE);
    const std::optional<updater::ZipDirectoryPlace> place =
        updater::find_zip_directory(QByteArrayView(archive).sliced(tail_start), archive.size());
    if (!place || place->size > DIRECTORY_LIMIT || place->offset + place->size < tail_start)
        return 0;
    const qint64 end_offset = std::min(place->offset, tail_start);
    const QByteArray end = archive.mid(end_offset);
    const std::optional<QList<updater::ZipMember>> members =
        updater::zip_end_members(end, archive.size());
    if (!members)
        return 0;
    const std::optional<updater::FileList> list = list_of(archive);
    if (!list || !updater::zip_members_are_listed(*members, *list))
        return 0;

    static QTemporaryDir scratch;
    const std::filesystem::path root = fs::to_path(scratch.path());
    const std::filesystem::path package_path = root / "package.zip";
    const std::filesystem::path destination = root / "out" / "destination";
    std::error_code ignored;
    std::filesystem::remove_all(root / "out", ignored);
    std::filesystem::create_directories(destination);
    QFile download(fs::to_qstring(package_path));
    if (!download.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        return 0;
    updater::ArrivingPackage package(package_path, archive.size(), end_offset, end);

    std::thread writer([&] {
        const qint64 stop = ending == 0 ? archive.size() : archive.size() / 2;
        for (qint64 at = 0; at < stop;) {
            const qint64 count = std::min(piece, stop - at);
            if (download.write(archive.constData() + at, count) != count)
                break;
            at += count;
            package.arrived(at);
        }
        if (ending == 2)
            package.abandon();
        else
            package.close();
    });
    try {
        updater::extract_arriving(package, package_path, destination, *list,
                                  QThread::currentThread());
    } catch (const updater::UpdateError &) {
    } catch (const updater::InvalidArchiveError &) {
    } catch (const updater::UnreadableMemberError &) {
    } catch (const updater::RunCancelled &) {
    } catch (const std::filesystem::filesystem_error &) {
    }
    writer.join();

    // Nothing lands beside the destination, and inside it only listed files, each within its
    // listed size.
    for (const auto &entry : std::filesystem::directory_iterator(root / "out"))
        if (entry.path() != destination)
            __builtin_trap();
    for (const auto &entry : std::filesystem::recursive_directory_iterator(destination)) {
        if (entry.is_directory())
            continue;
        const std::optional<updater::ListedFile> listed = list->find(
            fs::to_qstring(entry.path().lexically_relative(destination).generic_u16string()));
        if (!listed || !entry.is_regular_file()
            || static_cast<qint64>(entry.file_size()) > listed->size)
            __builtin_trap();
    }
    return 0;
}
