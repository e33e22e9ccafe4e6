#pragma once

#include <filesystem>
#include <vector>

#include <QStringList>

namespace updater {

// The start of the launcher's own names in its folder: "brennoch-launcher" on Linux,
// "brennoch-launcher.exe" on Windows.
inline constexpr char16_t LAUNCHER_NAME_PREFIX[] = u"brennoch-launcher";

// The launcher's executable as an install's folder holds it: LAUNCHER_NAME_PREFIX, with ".exe"
// on Windows. A folder without it holds no install of the launcher.
QString launcher_executable_name();

// The files the launcher's build ships, relative to the folder of its executable, as lists name
// files: on Windows the folder the build assembled for players (the executable, its DLLs and
// plugins), elsewhere the executable alone.
QStringList shipped_launcher_files();

// The running launcher's own files, absolute: the executable that runs and what its build ships
// beside it. A version may replace them, but no list removes them. Nothing without an
// application object.
std::vector<std::filesystem::path> running_launcher_files();

// Whether `relative`, a path below the install root as lists name files, is one of the launcher's
// files: its name starts with LAUNCHER_NAME_PREFIX at the top of the install root, or it is one
// that the build ships. Names compare as on Windows, where the players are.
bool is_launcher_file(const QString &relative);

} // namespace updater
