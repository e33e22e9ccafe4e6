#include "fs/atomic_file.h"

#include <cerrno>
#include <system_error>

#include <QFile>

#include "fs/path_text.h"

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

#ifdef Q_OS_WIN
#include "win/win_platform.h"
#endif

namespace fs {
#ifndef Q_OS_WIN
namespace {

[[noreturn]] void fail(const QFile &file, const std::filesystem::path &path, int error_number)
{
    throw std::filesystem::filesystem_error(
        file.errorString().toStdString(), path,
        std::error_code(error_number != 0 ? error_number : EIO, std::generic_category()));
}

} // namespace
#endif

std::filesystem::path temporary_sibling(const std::filesystem::path &target)
{
    std::filesystem::path temporary = target;
    temporary += TEMPORARY_SUFFIX;
    return temporary;
}

void write_replacing(const std::filesystem::path &target, QByteArrayView data)
{
    write_replacing(target, temporary_sibling(target), data);
}

void write_replacing(const std::filesystem::path &target, const std::filesystem::path &temporary,
                     QByteArrayView data)
{
#ifdef Q_OS_WIN
    if (const unsigned long code = win_platform::write_file_flushed(
            temporary.wstring(), data.data(), static_cast<std::size_t>(data.size())))
        throw std::filesystem::filesystem_error(
            "cannot write the file", temporary,
            std::error_code(static_cast<int>(code), std::system_category()));
    if (const unsigned long code =
            win_platform::replace_file(temporary.wstring(), target.wstring()))
        throw std::filesystem::filesystem_error(
            "cannot replace the file", temporary, target,
            std::error_code(static_cast<int>(code), std::system_category()));
#else
    QFile file(fs::to_qstring(temporary));
    errno = 0;
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        fail(file, temporary, errno);
    errno = 0;
    if (file.write(data.data(), data.size()) != data.size() || !file.flush())
        fail(file, temporary, errno);
    if (::fsync(file.handle()) != 0)
        throw std::filesystem::filesystem_error("cannot flush to disk", temporary,
                                                std::error_code(errno, std::generic_category()));
    file.close();
    std::filesystem::rename(temporary, target);
#endif
}

} // namespace fs
