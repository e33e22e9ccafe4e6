#include "directory_lock.h"

#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include "win/win_platform.h"
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace publish {

DirectoryLock::DirectoryLock(const std::filesystem::path &update_dir,
                             std::chrono::milliseconds patience)
{
    const std::filesystem::path file = update_dir / FILE_NAME;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
#ifdef _WIN32
        bool busy = false;
        handle_ = win_platform::lock_file_exclusive(file.wstring(), busy);
        if (handle_ != nullptr)
            return;
        if (!busy)
            throw std::runtime_error("cannot lock " + file.string());
#else
        if (fd_ < 0)
            fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0)
            throw std::runtime_error("cannot lock " + file.string() + ": " + std::strerror(errno));
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0)
            return;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            const int reason = errno;
            ::close(fd_);
            throw std::runtime_error("cannot lock " + file.string() + ": " + std::strerror(reason));
        }
#endif
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
#ifndef _WIN32
    ::close(fd_);
#endif
    throw std::runtime_error(
        "a publish is under way: another brennoch-publish is writing " + update_dir.string()
        + " (waited "
        + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(patience).count())
        + " s); run this again once it has finished");
}

DirectoryLock::~DirectoryLock()
{
#ifdef _WIN32
    win_platform::close_handle(handle_);
#else
    ::close(fd_); // releases the lock
#endif
}

} // namespace publish
