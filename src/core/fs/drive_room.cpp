#include "fs/drive_room.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#ifdef Q_OS_WIN
#include <io.h>

#include "win/win_platform.h"
#else
#include <fcntl.h>
#include <unistd.h>

#include "fs/descriptor_io.h"
#endif

namespace fs {

bool is_out_of_room(const std::error_code &error)
{
#ifdef Q_OS_WIN
    if (error.category() == std::system_category())
        return win_platform::is_disk_full_error(static_cast<unsigned long>(error.value()));
#endif
    return error == std::errc::no_space_on_device
#ifdef EDQUOT
           || error == std::error_code(EDQUOT, std::generic_category())
#endif
        ;
}

#ifdef Q_OS_WIN

namespace {

void *native_handle(QFile &file)
{
    return reinterpret_cast<void *>(::_get_osfhandle(file.handle()));
}

} // namespace

void reserve_blocks(QFile &file, qint64 size, const std::filesystem::path &path)
{
    if (const unsigned long code = win_platform::reserve_allocation(
            native_handle(file), static_cast<std::uint64_t>(std::max<qint64>(size, 0))))
        throw std::filesystem::filesystem_error(
            "cannot reserve the file's blocks", path,
            std::error_code(static_cast<int>(code), std::system_category()));
}

bool has_room(const std::filesystem::path &folder, qint64 size)
{
    return win_platform::probe_room(folder.wstring(),
                                    static_cast<std::uint64_t>(std::max<qint64>(size, 0)))
           == 0;
}

void write_through(QFile &file, QByteArrayView bytes, const std::filesystem::path &path)
{
    if (const unsigned long code = win_platform::write_to_handle(
            native_handle(file), bytes.data(), static_cast<std::size_t>(bytes.size())))
        throw std::filesystem::filesystem_error(
            "cannot write the file", path,
            std::error_code(static_cast<int>(code), std::system_category()));
}

#else

namespace {

// posix_fallocate returns its error rather than setting errno.
int allocate(int fd, qint64 size)
{
    if (size <= 0)
        return 0;
    int result = 0;
    do {
        result = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    } while (result == EINTR);
    return result;
}

} // namespace

void reserve_blocks(QFile &file, qint64 size, const std::filesystem::path &path)
{
    if (const int result = allocate(file.handle(), size))
        throw std::filesystem::filesystem_error("cannot reserve the file's blocks", path,
                                                std::error_code(result, std::generic_category()));
}

bool has_room(const std::filesystem::path &folder, qint64 size)
{
    const int fd = open_unnamed(folder);
    if (fd < 0)
        return false;
    const int result = allocate(fd, size);
    ::close(fd);
    return result == 0;
}

void write_through(QFile &file, QByteArrayView bytes, const std::filesystem::path &path)
{
    if (!write_fully(file.handle(), bytes.data(), static_cast<std::size_t>(bytes.size())))
        throw std::filesystem::filesystem_error("cannot write the file", path,
                                                std::error_code(errno, std::generic_category()));
}

#endif

} // namespace fs
