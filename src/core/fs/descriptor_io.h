#pragma once

// Plain system calls on file descriptors, where there are any (not on Windows).

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace fs {

// Reads `size` bytes into `data`, fewer only at the end of the file; -1 with errno set when
// reading fails.
inline ssize_t read_fully(int fd, char *data, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        const ssize_t read = ::read(fd, data + got, size - got);
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0)
            return -1;
        if (read == 0)
            break;
        got += static_cast<std::size_t>(read);
    }
    return static_cast<ssize_t>(got);
}

// Writes all of `data` to `fd`, however the system splits it; false with errno set when it
// cannot.
inline bool write_fully(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written == 0)
            errno = ENOSPC; // nothing stored and no error: the disk is full
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// A file of `folder`, open for reading and writing, that no folder names: nothing else can open
// it, and it is gone once closed. -1 with errno set when it cannot be made.
inline int open_unnamed(const std::filesystem::path &folder)
{
    int fd = -1;
#ifdef O_TMPFILE
    do {
        fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0)
        return fd;
#endif
    // A file system without unnamed files: a name of the launcher's own, removed at once.
    std::string name = (folder / ".launcher_copy_XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0 && ::unlink(name.c_str()) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace fs
