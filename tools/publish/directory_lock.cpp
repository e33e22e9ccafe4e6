#include "directory_lock.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#ifdef _WIN32
#include "win/win_platform.h"
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace publish {
namespace {

using namespace Qt::Literals::StringLiterals;

QString folder_text(const std::filesystem::path &update_dir)
{
    return QString::fromStdString(update_dir.string());
}

} // namespace

DirectoryLock::DirectoryLock(const std::filesystem::path &update_dir, std::chrono::seconds patience,
                             const std::function<void(const QString &line)> &waiting)
{
    const std::filesystem::path file = update_dir / FILE_NAME;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (bool told = false;; told = true) {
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
        if (!told)
            waiting(u"waiting for %1 to finish with %2 (up to %3 s; --wait SECONDS changes it)"_s
                        .arg(holder(), folder_text(update_dir))
                        .arg(patience.count()));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const QString who = holder();
#ifndef _WIN32
    ::close(fd_);
#endif
    throw std::runtime_error(QString(u"a publish is under way: %1 still holds %2 after %3 s; run "
                                     "this again once it has finished, or give --wait SECONDS"_s
                                         .arg(who, folder_text(update_dir))
                                         .arg(patience.count()))
                                 .toStdString());
}

QString DirectoryLock::holder() const
{
#ifdef __linux__
    // The system's table of locks names the process holding the one on this file's inode:
    // "1: FLOCK  ADVISORY  WRITE PID MAJOR:MINOR:INODE 0 EOF".
    struct stat file {};
    if (::fstat(fd_, &file) == 0) {
        char device[64];
        std::snprintf(device, sizeof device, "%02x:%02x:%llu", ::major(file.st_dev),
                      ::minor(file.st_dev), static_cast<unsigned long long>(file.st_ino));
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);) {
            char kind[16] = {};
            char where[64] = {};
            long pid = 0;
            if (std::sscanf(line.c_str(), "%*s %15s %*s %*s %ld %63s", kind, &pid, where) != 3
                || std::string(kind) != "FLOCK" || std::string(where) != device)
                continue;
            std::ifstream command_line("/proc/" + std::to_string(pid) + "/cmdline",
                                       std::ios::binary);
            std::string words{std::istreambuf_iterator<char>(command_line),
                              std::istreambuf_iterator<char>()};
            std::replace(words.begin(), words.end(), '\0', ' ');
            const QString text = QString::fromStdString(words).trimmed();
            return text.isEmpty() ? u"process %1"_s.arg(pid)
                                  : u"process %1 (%2)"_s.arg(pid).arg(text);
        }
    }
#endif
    return u"another brennoch-publish"_s;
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
