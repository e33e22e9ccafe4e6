#include "updater/install/download_cache.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <system_error>

#include <QFile>
#include <QTemporaryDir>

#include "fs/drive_room.h"
#include "fs/path_text.h"
#include "fs/tree_walk.h"
#include "updater/formats/sha256.h"
#include "updater/install/install_records.h"

namespace updater {

DownloadCache::DownloadCache(const std::filesystem::path &install_root,
                             const QList<UpdateEntry> &kept)
    : folder_(install_root / DOWNLOAD_CACHE)
{
    for (const UpdateEntry &package : kept) {
        if (package.sha256)
            kept_.insert(package.filename);
    }
    // Only the launcher makes the cache, as a folder: a link in its place leads to someone
    // else's files, which the clean-up below must never reach.
    if (fs::is_link(folder_))
        fs::remove_tree_best_effort(folder_);
    std::filesystem::create_directories(folder_);
    // Whatever the cache holds beyond the kept packages is an earlier run's: it goes, so the
    // cache never holds more than one run's packages.
    std::error_code error;
    for (const fs::TreeEntry &entry : fs::folder_entries(folder_, error)) {
        const std::filesystem::path path = folder_ / entry.relative;
        if (entry.kind == fs::TreeEntry::Kind::Folder) {
            fs::remove_tree_best_effort(path);
        } else if (entry.kind == fs::TreeEntry::Kind::Link
                   || !kept_.contains(fs::to_qstring(entry.relative))) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    }
}

std::optional<std::filesystem::path> DownloadCache::reusable(const UpdateEntry &package)
{
    const std::filesystem::path file = package_file(package.filename);
    std::error_code error;
    const std::filesystem::file_type type = std::filesystem::symlink_status(file, error).type();
    if (type == std::filesystem::file_type::not_found)
        return std::nullopt;
    if (type == std::filesystem::file_type::regular && !fs::is_link(file) && package.sha256
        && kept_.contains(package.filename)) {
        try {
            if ((!package.size
                 || std::filesystem::file_size(file) == static_cast<std::uintmax_t>(*package.size))
                && sha256_of_file(file) == *package.sha256)
                return file;
        } catch (const std::filesystem::filesystem_error &) {
            // A file that cannot be read is no better than a damaged one: fetched again.
        }
    }
    std::filesystem::remove(file);
    return std::nullopt;
}

std::filesystem::path DownloadCache::part_file(const QString &name) const
{
    std::filesystem::path part = package_file(name);
    part += ".part";
    return part;
}

std::filesystem::path DownloadCache::package_file(const QString &name) const
{
    return folder_ / fs::to_path(name);
}

std::filesystem::path DownloadCache::complete(const QString &name)
{
    std::filesystem::rename(part_file(name), package_file(name));
    return package_file(name);
}

void DownloadCache::discard(const QString &name)
{
    std::filesystem::remove(part_file(name));
    if (!kept_.contains(name))
        std::filesystem::remove(package_file(name));
}

void DownloadCache::discard_quietly(const QString &name) noexcept
{
    std::error_code ignored;
    std::filesystem::remove(part_file(name), ignored);
    if (!kept_.contains(name))
        std::filesystem::remove(package_file(name), ignored);
}

void DownloadCache::release_kept() noexcept
{
    for (const QString &name : std::as_const(kept_)) {
        std::error_code ignored;
        std::filesystem::remove(package_file(name), ignored);
    }
    kept_.clear();
}

bool DownloadCache::has_room_for(const UpdateEntry &package, qint64 unpacked) const
{
    std::error_code error;
    const bool held = std::filesystem::is_regular_file(
        std::filesystem::symlink_status(package_file(package.filename), error));
    const qint64 download = held ? 0 : std::max<qint64>(package.size.value_or(0), 0);
    // Sizes from the index: a sum past what can be counted has no room anywhere.
    if (unpacked > std::numeric_limits<qint64>::max() - download)
        return false;
    return fs::has_room(folder_, unpacked + download);
}

namespace {

[[noreturn]] void fail(const QFile &file, const std::filesystem::path &path)
{
    throw std::filesystem::filesystem_error(file.errorString().toStdString(), path,
                                            std::make_error_code(std::errc::io_error));
}

} // namespace

DownloadCache::File::File(std::filesystem::path path)
    : path_(std::move(path)), file_(std::make_unique<QFile>(fs::to_qstring(path_)))
{
    if (!file_->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        fail(*file_, path_);
}

void DownloadCache::File::append(QByteArrayView bytes)
{
    fs::write_through(*file_, bytes, path_);
    size_ += bytes.size();
}

std::filesystem::path DownloadCache::File::finish()
{
    file_->close();
    return path_;
}

std::filesystem::path DownloadCache::new_extraction_folder()
{
    QTemporaryDir extraction(fs::to_qstring(folder_ / "launcher_extract_XXXXXX"));
    if (!extraction.isValid()) {
        throw std::filesystem::filesystem_error(extraction.errorString().toStdString(), folder_,
                                                std::make_error_code(std::errc::io_error));
    }
    extraction.setAutoRemove(false);
    return fs::to_path(extraction.path());
}

void DownloadCache::remove_extraction_folder(const std::filesystem::path &folder)
{
    fs::remove_tree_best_effort(folder);
    std::error_code error;
    if (std::filesystem::symlink_status(folder, error).type()
        != std::filesystem::file_type::not_found)
        throw std::filesystem::filesystem_error(
            "cannot remove the extraction folder", folder,
            error ? error : std::make_error_code(std::errc::directory_not_empty));
}

void DownloadCache::remove_quietly() noexcept
{
    fs::remove_tree_best_effort(folder_);
}

void DownloadCache::remove_quietly(const std::filesystem::path &install_root) noexcept
{
    fs::remove_tree_best_effort(install_root / DOWNLOAD_CACHE);
}

} // namespace updater
