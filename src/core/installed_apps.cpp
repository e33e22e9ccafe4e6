#include "installed_apps.h"

#include <exception>
#include <limits>
#include <string>
#include <system_error>

#include <QDir>
#include <QRegularExpression>

#include "fs/path_text.h"
#include "fs/tree_walk.h"
#include "launcher_config.h"
#include "updater/install/launcher_files.h"
#ifdef _WIN32
#include "win/uninstall_entry.h"
#endif

namespace installed_apps {

namespace {

// A folder as Installed apps or the launcher may spell it, in one spelling.
QString comparable_folder(QString folder)
{
    folder.replace(QLatin1Char('\\'), QLatin1Char('/'));
    folder = QDir::cleanPath(folder);
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    return folder.toCaseFolded();
}

} // namespace

bool is_entry_of_this_game(const QString &key)
{
    if (key.compare(launcher_config::INSTALLED_APPS_KEY, Qt::CaseInsensitive) == 0)
        return true;
    static const QRegularExpression further(
        QRegularExpression::anchoredPattern(
            QRegularExpression::escape(launcher_config::INSTALLED_APPS_KEY)
            + QStringLiteral(" \\(([2-9]|[1-9][0-9]+)\\)")),
        QRegularExpression::CaseInsensitiveOption);
    return further.match(key).hasMatch();
}

QList<Entry> registered_entries()
{
    QList<Entry> entries;
#ifdef _WIN32
    for (const win_platform::UninstallEntry &entry : win_platform::list_uninstall_entries()) {
        const QString key = QString::fromStdWString(entry.name);
        if (is_entry_of_this_game(key) && !entry.install_location.empty())
            entries.append(Entry{key, QString::fromStdWString(entry.install_location)});
    }
#endif
    return entries;
}

bool is_same_folder(const QString &install_location, const std::filesystem::path &folder)
{
    return !install_location.isEmpty()
           && comparable_folder(install_location) == comparable_folder(fs::to_qstring(folder));
}

bool other_install_registered(const QList<Entry> &entries,
                              const std::filesystem::path &install_root)
{
    for (const Entry &entry : entries) {
        if (!is_entry_of_this_game(entry.key) || entry.install_location.isEmpty()
            || is_same_folder(entry.install_location, install_root))
            continue;
        std::error_code error;
        if (std::filesystem::is_regular_file(fs::to_path(entry.install_location)
                                                 / fs::to_path(updater::launcher_executable_name()),
                                             error))
            return true;
    }
    return false;
}

QString entry_of_install(const QList<Entry> &entries, const std::filesystem::path &folder)
{
    for (const Entry &entry : entries) {
        if (is_entry_of_this_game(entry.key) && is_same_folder(entry.install_location, folder))
            return entry.key;
    }
    return {};
}

std::uint32_t estimated_size_kib(const std::filesystem::path &folder)
{
    std::uintmax_t bytes = 0;
    try {
        for (const fs::TreeEntry &entry : fs::walk_tree(folder)) {
            if (entry.kind != fs::TreeEntry::Kind::File)
                continue;
            std::error_code error;
            const std::uintmax_t size = std::filesystem::file_size(folder / entry.relative, error);
            if (!error)
                bytes += size;
        }
    } catch (const std::filesystem::filesystem_error &) {
        // A folder that cannot be read counts as what was summed before it.
    }
    const std::uintmax_t kib = (bytes + 1023) / 1024;
    return kib > std::numeric_limits<std::uint32_t>::max()
               ? std::numeric_limits<std::uint32_t>::max()
               : static_cast<std::uint32_t>(kib);
}

bool record_installed_version(const std::filesystem::path &folder, int version)
{
#ifdef _WIN32
    try {
        const QString key = entry_of_install(registered_entries(), folder);
        if (key.isEmpty())
            return false;
        return win_platform::update_uninstall_entry(key.toStdWString(), std::to_wstring(version),
                                                    estimated_size_kib(folder))
               == 0;
    } catch (const std::exception &) {
        return false;
    }
#else
    (void)folder;
    (void)version;
    return false;
#endif
}

} // namespace installed_apps
