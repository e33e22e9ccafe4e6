#include "updater/mapped_file.h"

#include "app_paths.h"

namespace updater {

MappedFile::MappedFile(const std::filesystem::path &path) : file_(app_paths::to_qstring(path))
{
    ok_ = file_.open(QIODevice::ReadOnly);
    if (ok_ && file_.size() > 0) {
        data_ = reinterpret_cast<const char *>(file_.map(0, file_.size()));
        ok_ = data_ != nullptr;
    }
}

} // namespace updater
