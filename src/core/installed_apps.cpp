#include "installed_apps.h"

#include <QDir>
#include <QRegularExpression>
#include <QSettings>

#include "fs/path_text.h"
#include "launcher_config.h"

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
#ifdef Q_OS_WIN
    QSettings uninstall(
        QStringLiteral(
            "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"),
        QSettings::NativeFormat);
    for (const QString &key : uninstall.childGroups()) {
        if (!is_entry_of_this_game(key))
            continue;
        const QString location =
            uninstall.value(key + QStringLiteral("/InstallLocation")).toString();
        if (!location.isEmpty())
            entries.append(Entry{key, location});
    }
#endif
    return entries;
}

bool other_install_registered(const QList<Entry> &entries,
                              const std::filesystem::path &install_root)
{
    const QString own = comparable_folder(fs::to_qstring(install_root));
    for (const Entry &entry : entries) {
        if (is_entry_of_this_game(entry.key) && !entry.install_location.isEmpty()
            && comparable_folder(entry.install_location) != own)
            return true;
    }
    return false;
}

} // namespace installed_apps
