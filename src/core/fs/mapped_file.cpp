#include "fs/mapped_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>
#include <vector>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "fs/path_text.h"

#ifdef Q_OS_WIN
#include "win/win_platform.h"
#endif

#ifndef Q_OS_WIN
#include "fs/descriptor_io.h"
#endif

namespace fs {

MappedFile::MappedFile(const std::filesystem::path &path) : file_(fs::to_qstring(path))
{
    ok_ = file_.open(QIODevice::ReadOnly);
    if (ok_ && file_.size() > 0) {
        data_ = reinterpret_cast<const char *>(file_.map(0, file_.size()));
        ok_ = data_ != nullptr;
    }
}

#ifdef Q_OS_WIN

void release_pages(const void *data, qint64 size)
{
    if (size > 0)
        win_platform::release_from_working_set(data, static_cast<std::size_t>(size));
}

StableMapping::StableMapping(const std::filesystem::path &path, const std::filesystem::path &,
                             qint64 limit, const std::function<void(QByteArrayView)> &piece)
    : file_(path)
{
    ok_ = file_.ok() && file_.size() <= limit;
    if (ok_) {
        data_ = file_.bytes().data();
        size_ = file_.size();
        piece(bytes());
    }
}

StableMapping::~StableMapping() = default;

#else

namespace {

constexpr std::size_t PIECE = 1024 * 1024;

} // namespace

void release_pages(const void *data, qint64 size)
{
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + page - 1) / page * page;
    const std::uintptr_t end =
        (start + static_cast<std::uintptr_t>(std::max<qint64>(size, 0))) / page * page;
    // Of a file mapping, MADV_DONTNEED drops only this process's hold: the page cache keeps the
    // bytes, written ones included.
    if (end > first)
        ::madvise(reinterpret_cast<void *>(first), end - first, MADV_DONTNEED);
}

StableMapping::StableMapping(const std::filesystem::path &path,
                             const std::filesystem::path &scratch_folder, qint64 limit,
                             const std::function<void(QByteArrayView)> &piece)
{
    int source = -1;
    // Never waits, should the file have become a pipe.
    do {
        source = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (source < 0 && errno == EINTR);
    if (source < 0)
        return;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } source_closer{source};

    // A constructor that throws runs no destructor.
    auto scratch_failure = [&](const char *what) {
        const std::error_code error(errno, std::generic_category());
        if (copy_ >= 0)
            ::close(copy_);
        throw std::filesystem::filesystem_error(what, scratch_folder, error);
    };
    copy_ = open_unnamed(scratch_folder);
    if (copy_ < 0)
        scratch_failure("cannot make a private copy");
    std::vector<char> buffer(PIECE);
    const qint64 most = limit < std::numeric_limits<qint64>::max() ? limit + 1 : limit;
    for (;;) {
        const auto wanted = static_cast<std::size_t>(
            std::min<qint64>(static_cast<qint64>(buffer.size()), most - size_));
        const ssize_t got = wanted > 0 ? fs::read_fully(source, buffer.data(), wanted) : 0;
        if (got < 0)
            return;
        if (got == 0)
            break;
        if (!fs::write_fully(copy_, buffer.data(), static_cast<std::size_t>(got)))
            scratch_failure("cannot write a private copy");
        size_ += got;
        if (size_ <= limit)
            piece(QByteArrayView(buffer.data(), got));
    }
    if (size_ > limit)
        return;
    if (size_ > 0) {
        void *mapped =
            ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_SHARED, copy_, 0);
        if (mapped == MAP_FAILED)
            scratch_failure("cannot map a private copy");
        data_ = static_cast<const char *>(mapped);
    }
    ok_ = true;
}

StableMapping::~StableMapping()
{
    if (data_)
        ::munmap(const_cast<char *>(data_), static_cast<std::size_t>(size_));
    if (copy_ >= 0)
        ::close(copy_);
}

#endif

} // namespace fs
