#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <QByteArrayView>
#include <QFile>
#include <QList>
#include <QSet>
#include <QString>

#include "updater/formats/update_entry.h"

namespace updater {

// The run's download cache directly below the install root (DOWNLOAD_CACHE): each package
// downloads into its ".part" file, takes its own name once complete, and unpacks into an
// extraction folder of its own. Only the complete downloads of the packages a run keeps outlive
// it, and only until the next run starts without them.
class DownloadCache {
public:
    // Creates the cache folder and removes what earlier runs left in it (partial downloads,
    // extraction folders, other packages), except the complete downloads of `kept`: the packages
    // of a run that installs several versions at once, so that a run cut off half way leaves
    // what it fetched to the next (reusable()). A package is kept only when the index names its
    // SHA-256. Throws std::filesystem::filesystem_error when the folder cannot be made.
    explicit DownloadCache(const std::filesystem::path &install_root,
                           const QList<UpdateEntry> &kept = {});

    // The complete download of the kept `package` that an earlier run left, when it is exactly
    // the package the index names, by size and SHA-256. Otherwise nothing, and whatever lies
    // under its name is removed. Throws std::filesystem::filesystem_error when that fails.
    std::optional<std::filesystem::path> reusable(const UpdateEntry &package);

    // Where the package `name` downloads to, and where it lies once complete.
    std::filesystem::path part_file(const QString &name) const;
    std::filesystem::path package_file(const QString &name) const;

    // The complete download of `name` takes its own name; returns it. Throws
    // std::filesystem::filesystem_error.
    std::filesystem::path complete(const QString &name);

    // Removes the download of `name`: the partial one, and the complete one unless `name` is
    // kept. Throws std::filesystem::filesystem_error.
    void discard(const QString &name);
    // The same, ignoring every failure: for paths that already fail.
    void discard_quietly(const QString &name) noexcept;
    // Removes every kept download and keeps none from now on: once what they made is complete,
    // the flush that makes the install durable must not write them too.
    void release_kept() noexcept;

    // Whether the drive has room now for the download of `package` (unless the cache holds it
    // complete) and `unpacked` bytes of its files beside it, as unpacking it takes at most.
    bool has_room_for(const UpdateEntry &package, qint64 unpacked) const;

    // A file of the cache written piece by piece, as its pieces arrive; the caller discards it
    // with discard_quietly(). Failures throw std::filesystem::filesystem_error, with the
    // system's error for a write.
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

    // Removes the whole cache, kept downloads too, as far as it can.
    void remove_quietly() noexcept;
    // The same for the cache below `install_root`, if there is one: a run with nothing to
    // install needs nothing an earlier run left.
    static void remove_quietly(const std::filesystem::path &install_root) noexcept;

private:
    std::filesystem::path folder_;
    QSet<QString> kept_;
};

} // namespace updater
