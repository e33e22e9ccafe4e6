#pragma once

#include <filesystem>

#include <QByteArrayView>
#include <QFile>

namespace fs {

// A file's bytes for reading, mapped rather than copied into memory (nothing to map for an
// empty file). `ok()` is false when the file cannot be opened or mapped.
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

} // namespace fs
