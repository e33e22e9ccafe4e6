#include "fs/mapped_file.h"

#include "fs/path_text.h"

namespace fs {

MappedFile::MappedFile(const std::filesystem::path &path) : file_(fs::to_qstring(path))
{
    ok_ = file_.open(QIODevice::ReadOnly);
    if (ok_ && file_.size() > 0) {
        data_ = reinterpret_cast<const char *>(file_.map(0, file_.size()));
        ok_ = data_ != nullptr;
    }
}

} // namespace fs
