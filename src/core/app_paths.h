#pragma once

#include <filesystem>

#include <QString>

namespace app_paths {

// The directory that holds the running executable, absolute with symbolic links resolved.
// Worked out afresh on every call; needs the application object.
std::filesystem::path application_root();

// The images are compiled into the program, so a lone executable carries them.
QString resource_path(const QString &relative);

// Removes the ".launcher_logs" folder that earlier versions left below the application root.
// Never deletes through a link and ignores every failure.
void remove_legacy_logs();
void remove_legacy_logs(const std::filesystem::path &root);

} // namespace app_paths
