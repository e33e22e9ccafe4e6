#pragma once

#include <filesystem>
#include <optional>

#include <QList>
#include <QString>

namespace settings_store {

// The player's two settings.
struct Settings {
    QString language;
    bool auto_launch = true;
};

// "Documents/Kestrovar/Launcher/settings.json" below USERPROFILE (else the home directory).
// Creates the folder (failures throw std::filesystem::filesystem_error) and, while no settings
// file exists, carries over the one an earlier version kept under LOCALAPPDATA.
std::filesystem::path settings_path();

// Never fails: anything missing or unusable gives the defaults.
Settings load_settings();

// Writes through "settings.tmp" and one atomic rename; failures throw
// std::filesystem::filesystem_error and leave the former file intact.
void save_settings(const Settings &settings);

// For uninstalling: removes the settings file (and a temporary one a save left), then its folder
// and the one above it while they are empty. Never fails.
void remove_settings();

// The four-line file text the store writes.
QByteArray serialise_settings(const Settings &settings);

// Reads a settings file's bytes strictly; the defaults come back for anything unusable.
Settings parse_settings(const QByteArray &bytes, const QString &detected_language);

// The interface language from the system: "pt_BR", "en" or "zh_CN".
QString detect_windows_language();

// The rule behind detect_windows_language, for any candidates (absent ones are skipped).
QString detect_language_from(const QList<std::optional<QString>> &candidates);

// The three candidates of this system: Qt's locale name, the user's default locale identifier and
// the process's character-type locale, the latter two without encoding and only when not empty.
QList<std::optional<QString>> system_language_candidates();

} // namespace settings_store
