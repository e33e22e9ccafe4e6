#include "updater/install/launcher_files.h"

#include <algorithm>

#include <QCoreApplication>
#include <QFileInfo>

#include "app_paths.h"
#include "fs/path_text.h"
#include "launcher_shipped_files.h"
#include "updater/install/install_records.h"

namespace updater {

QString launcher_executable_name()
{
#ifdef _WIN32
    return QString::fromUtf16(LAUNCHER_NAME_PREFIX) + u".exe";
#else
    return QString::fromUtf16(LAUNCHER_NAME_PREFIX);
#endif
}

QStringList shipped_launcher_files()
{
    return launcher_config::SHIPPED_FILES;
}

std::vector<std::filesystem::path> running_launcher_files()
{
    if (!QCoreApplication::instance())
        return {};
    const std::filesystem::path root = app_paths::application_root();
    std::vector<std::filesystem::path> files{
        root / fs::to_path(QFileInfo(QCoreApplication::applicationFilePath()).fileName())};
    for (const QString &name : shipped_launcher_files())
        files.push_back(root / fs::to_path(name));
    return files;
}

bool is_launcher_file(const QString &relative)
{
    if (!relative.contains(u'/')
        && relative.startsWith(QStringView(LAUNCHER_NAME_PREFIX), Qt::CaseInsensitive))
        return true;
    const QStringList shipped = shipped_launcher_files();
    return std::any_of(shipped.cbegin(), shipped.cend(), [&](const QString &name) {
        const std::filesystem::path below = configured_below_install_root(name);
        return !below.empty() && *below.begin() != ".."
               && fs::to_qstring(below.generic_u16string()).compare(relative, Qt::CaseInsensitive)
                      == 0;
    });
}

} // namespace updater
