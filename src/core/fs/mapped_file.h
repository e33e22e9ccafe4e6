#pragma once

#include <filesystem>
#include <functional>

#include <QByteArrayView>
#include <QFile>

namespace fs {

// A file's bytes for reading, mapped rather than copied into memory (nothing to map for an
// empty file). `ok()` is false when the file cannot be opened or mapped. Only for files nobody
// else changes: on Linux, touching a page that another process cut off the file ends this one
// (SIGBUS).
class MappedFile {
public:
    explicit MappedFile(const std::filesystem::path &path);

    bool ok() const { return ok_; }
    qint64 size() const { return file_.size(); }
    QByteArrayView bytes() const { return {data_, data_ ? file_.size() : 0}; }

private:
    QFile file_;
    const char *data_ = nullptr;
    bool ok_ = false;
};

// The bytes of a file that others may change, as one reading found them, mapped where nobody
// else can shorten them. On Linux they are read in bounded pieces into a file without a name in
// `scratch_folder`, which only this process holds, and that copy is mapped; so memory holds no
// more than with MappedFile, the file may change or shrink meanwhile without harm, and what the
// caller checks is what it then uses. Windows refuses to shorten a file while a view of it is
// mapped, so there the file itself is mapped. `piece` sees every byte once, in order, as it is
// read (a digest needs no second pass). `ok()` is false when the file cannot be opened or read,
// or holds more than `limit` bytes (at most `limit` + 1 are read). Throws
// std::filesystem::filesystem_error when the copy cannot be made.
class StableMapping {
public:
    StableMapping(const std::filesystem::path &path, const std::filesystem::path &scratch_folder,
                  qint64 limit, const std::function<void(QByteArrayView)> &piece);
    ~StableMapping();
    StableMapping(const StableMapping &) = delete;
    StableMapping &operator=(const StableMapping &) = delete;

    bool ok() const { return ok_; }
    qint64 size() const { return size_; }
    QByteArrayView bytes() const { return {data_, data_ ? size_ : 0}; }

private:
#ifdef Q_OS_WIN
    MappedFile file_;
#else
    int copy_ = -1;
#endif
    const char *data_ = nullptr;
    qint64 size_ = 0;
    bool ok_ = false;
};

// Lets the system take back the resident pages of the `size` bytes of a file mapping at `data`
// (the whole pages inside that range): what was written stays in the file, and a page touched
// again comes back from it. Bounds the memory a long pass over a large mapping holds; a hint
// that never fails.
void release_pages(const void *data, qint64 size);

} // namespace fs
