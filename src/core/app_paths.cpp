#include "app_paths.h"

#include <system_error>

#include <QCoreApplication>
#include <QFileInfo>

#ifdef _WIN32
#include "win/win_platform.h"
#endif

namespace app_paths {

bool is_link(const std::filesystem::path &path)
{
#ifdef _WIN32
    return win_platform::is_reparse_point(path.wstring());
#else
    std::error_code error;
    return std::filesystem::is_symlink(std::filesystem::symlink_status(path, error));
#endif
}

namespace {

void remove_link(const std::filesystem::path &path)
{
#ifdef _WIN32
    win_platform::remove_link(path.wstring());
#else
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
#endif
}

} // namespace

void remove_tree_best_effort(const std::filesystem::path &directory)
{
    std::error_code error;
    std::filesystem::directory_iterator it(directory, error);
    if (!error) {
        for (const std::filesystem::directory_entry &entry : it) {
            std::error_code entry_error;
            if (is_link(entry.path()))
                remove_link(entry.path());
            else if (entry.is_directory(entry_error))
                remove_tree_best_effort(entry.path());
            else
                std::filesystem::remove(entry.path(), entry_error);
        }
    }
    std::filesystem::remove(directory, error);
}

std::filesystem::path to_path(const QString &text)
{
    return std::filesystem::path(text.toStdU16String());
}

QString to_qstring(const std::filesystem::path &path)
{
    return QString::fromStdU16String(path.u16string());
}

std::filesystem::path application_root()
{
    const QFileInfo executable(QCoreApplication::applicationFilePath());
    const QString canonical = executable.canonicalPath();
    return to_path(canonical.isEmpty() ? executable.absolutePath() : canonical);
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
    if (is_link(folder)
        || std::filesystem::symlink_status(folder, error).type()
               != std::filesystem::file_type::directory)
        return;
    remove_tree_best_effort(folder);
}

} // namespace app_paths
