#pragma once

#include <filesystem>

#include <QList>
#include <QString>

namespace installed_apps {

// An entry of the current user's Installed apps: its key below
// HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall and its "InstallLocation".
struct Entry {
    QString key = {};
    QString install_location = {};
};

// Whether `key` names an entry the installer writes for this game: `launcher_config`'s
// INSTALLED_APPS_KEY for the first install, the same with " (2)", " (3)", ... for the others.
bool is_entry_of_this_game(const QString &key);

// The entries of this game in the current user's Installed apps; none but on Windows.
QList<Entry> registered_entries();

// True when `entries` holds an install of this game in a folder other than `install_root`: the
// settings all installs share then stay. Folders compare as Windows does, whatever the slashes,
// a trailing one and the letter case.
bool other_install_registered(const QList<Entry> &entries,
                              const std::filesystem::path &install_root);

} // namespace installed_apps
