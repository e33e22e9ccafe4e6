#pragma once

#include <chrono>
#include <filesystem>

namespace publish {

// An exclusive lock of the operating system on a file in the update directory, held for the
// life of this object. The system releases it when the process ends, however it ends, so a
// command that was killed never leaves the directory locked.
class DirectoryLock {
public:
    // Waits up to `patience` for another holder; throws std::runtime_error saying that a publish
    // is under way when it could not be had.
    DirectoryLock(const std::filesystem::path &update_dir, std::chrono::milliseconds patience);
    ~DirectoryLock();
    DirectoryLock(const DirectoryLock &) = delete;
    DirectoryLock &operator=(const DirectoryLock &) = delete;

    static constexpr const char FILE_NAME[] = ".brennoch-publish.lock";

private:
#ifdef _WIN32
    void *handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

} // namespace publish
