#include "fs/path_text.h"

namespace fs {

std::filesystem::path to_path(const QString &text)
{
    return std::filesystem::path(text.toStdU16String());
}

QString to_qstring(const std::filesystem::path &path)
{
    return QString::fromStdU16String(path.u16string());
}

} // namespace fs
