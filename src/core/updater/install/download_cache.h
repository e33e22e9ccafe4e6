#pragma once

#include <filesystem>
#include <memory>

#include <QByteArrayView>
#include <QFile>
#include <QString>

namespace updater {

// The run's download cache directly below the install root (DOWNLOAD_CACHE): each package
// downloads into its ".part" file, takes its own name once complete, and unpacks into an
// extraction folder of its own. Nothing in it outlives the run that made it.
class DownloadCache {
public:
    // Creates the cache folder. Throws std::filesystem::filesystem_error.
    explicit DownloadCache(const std::filesystem::path &install_root);

    // Where the package `name` downloads to, and where it lies once complete.
    std::filesystem::path part_file(const QString &name) const;
    std::filesystem::path package_file(const QString &name) const;

    // The complete download of `name` takes its own name; returns it. Throws
    // std::filesystem::filesystem_error.
    std::filesystem::path complete(const QString &name);

    // Removes the download of `name`, complete or not. Throws std::filesystem::filesystem_error.
    void discard(const QString &name);
    // The same, ignoring every failure: for paths that already fail.
    void discard_quietly(const QString &name) noexcept;

    // A file of the cache written piece by piece, as its pieces arrive; the caller discards it
    // with discard_quietly(). Failures throw std::filesystem::filesystem_error.
    class File {
    public:
        explicit File(std::filesystem::path path);
        void append(QByteArrayView bytes);
        qint64 size() const { return size_; }
        // Flushes and closes the file; returns its path.
        std::filesystem::path finish();

    private:
        std::filesystem::path path_;
        std::unique_ptr<QFile> file_;
        qint64 size_ = 0;
    };
    File create(const QString &name) const { return File(package_file(name)); }

    // A new, empty extraction folder. Throws std::filesystem::filesystem_error.
    std::filesystem::path new_extraction_folder();

    // Removes the extraction folder `folder` with all it holds, never through a link. Throws
    // std::filesystem::filesystem_error when anything of it is left.
    void remove_extraction_folder(const std::filesystem::path &folder);

    // Removes the whole cache, as far as it can.
    void remove_quietly() noexcept;

private:
    std::filesystem::path folder_;
};

} // namespace updater
