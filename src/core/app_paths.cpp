#include "app_paths.h"

#include <QCoreApplication>
#include <QFileInfo>

#include "fs/path_text.h"
#include "fs/tree_walk.h"

namespace app_paths {

std::filesystem::path application_root()
{
    const QFileInfo executable(QCoreApplication::applicationFilePath());
    const QString canonical = executable.canonicalPath();
    return fs::to_path(canonical.isEmpty() ? executable.absolutePath() : canonical);
}

QString resource_path(const QString &relative)
{
    return u":/" + relative;
}

void remove_legacy_logs()
{
    remove_legacy_logs(application_root());
}

void remove_legacy_logs(const std::filesystem::path &root)
{
    const std::filesystem::path folder = root / ".launcher_logs";
    std::error_code error;
    if (fs::is_link(folder)
        || std::filesystem::symlink_status(folder, error).type()
               != std::filesystem::file_type::directory)
        return;
    fs::remove_tree_best_effort(folder);
}

} // namespace app_paths
