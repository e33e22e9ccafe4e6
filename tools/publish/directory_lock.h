#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include <QString>

namespace publish {

// An exclusive lock of the operating system on a file in the update directory, held for the
// life of this object. The system releases it when the process ends, however it ends, so a
// command that was killed never leaves the directory locked.
class DirectoryLock {
public:
    // When another process holds the lock, tells `waiting` once what it waits for (on Linux the
    // holder's command line, which the system's table of locks leads to) and waits up to
    // `patience`; throws std::runtime_error saying that a publish is under way when it could not
    // be had.
    DirectoryLock(const std::filesystem::path &update_dir, std::chrono::seconds patience,
                  const std::function<void(const QString &line)> &waiting);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock &) = delete;
    DirectoryLock &operator=(const DirectoryLock &) = delete;

    static constexpr const char FILE_NAME[] = ".brennoch-publish.lock";

private:
    // Who holds the lock, in words.
    QString holder() const;

#ifdef _WIN32
    void *handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

} // namespace publish
