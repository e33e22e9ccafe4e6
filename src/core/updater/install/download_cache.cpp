#include "updater/install/download_cache.h"

#include <system_error>

#include <QFile>
#include <QTemporaryDir>

#include "fs/path_text.h"
#include "fs/tree_walk.h"
#include "updater/install/install_records.h"

namespace updater {

DownloadCache::DownloadCache(const std::filesystem::path &install_root)
    : folder_(install_root / DOWNLOAD_CACHE)
{
    std::filesystem::create_directories(folder_);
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
    std::filesystem::remove(package_file(name));
}

void DownloadCache::discard_quietly(const QString &name) noexcept
{
    std::error_code ignored;
    std::filesystem::remove(part_file(name), ignored);
    std::filesystem::remove(package_file(name), ignored);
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
    if (!file_->open(QIODevice::WriteOnly | QIODevice::Truncate))
        fail(*file_, path_);
}

void DownloadCache::File::append(QByteArrayView bytes)
{
    if (file_->write(bytes.data(), bytes.size()) != bytes.size())
        fail(*file_, path_);
    size_ += bytes.size();
}

std::filesystem::path DownloadCache::File::finish()
{
    if (!file_->flush())
        fail(*file_, path_);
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

} // namespace updater
