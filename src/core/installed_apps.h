#pragma once

#include <cstdint>
#include <filesystem>

#include <QList>
#include <QString>

// The current user's Installed apps (below
// HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall), where the installer writes one entry
// per install of the game: read by `--uninstall`, and kept true by the launcher after every
// update run. Elsewhere there are no entries and nothing is written.
namespace installed_apps {

// An entry of Installed apps: its key and its "InstallLocation".
struct Entry {
    QString key = {};
    QString install_location = {};
};

// Whether `key` names an entry the installer writes for this game: `launcher_config`'s
// INSTALLED_APPS_KEY for the first install, the same with " (2)", " (3)", ... for the others.
bool is_entry_of_this_game(const QString &key);

// The entries of this game in the current user's Installed apps that name a folder; none but on
// Windows.
QList<Entry> registered_entries();

// Whether `install_location` and `folder` are one folder as Windows sees it, whatever the
// slashes, a trailing one and the letter case.
bool is_same_folder(const QString &install_location, const std::filesystem::path &folder);

// True when `entries` holds an install of this game in a folder other than `install_root` that
// still holds the launcher (launcher_executable_name): the settings all installs share then stay.
// An entry whose folder the player deleted by hand is stale, as the installer takes it too.
bool other_install_registered(const QList<Entry> &entries,
                              const std::filesystem::path &install_root);

// The key of the entry in `entries` that is this game's install in `folder`; empty when there is
// none. Another program's entry naming the same folder is not the launcher's.
QString entry_of_install(const QList<Entry> &entries, const std::filesystem::path &folder);

// What `folder` holds in KiB, rounded up, as Installed apps shows sizes: the files below it;
// links are not followed and count as nothing. What cannot be read counts as nothing.
std::uint32_t estimated_size_kib(const std::filesystem::path &folder);

// Gives the entry of the install in `folder` the installed `version` and the folder's size.
// Only the entry `entry_of_install` names is the launcher's: any other, or none, is left as it
// is. True when an entry was updated; never throws.
bool record_installed_version(const std::filesystem::path &folder, int version);

} // namespace installed_apps
