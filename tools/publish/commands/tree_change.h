#pragma once

#include <filesystem>
#include <optional>

#include <QList>
#include <QString>
#include <QStringList>

#include "updater/formats/file_list.h"

namespace publish::commands {

// The first path in which two lists differ, and how.
QString first_difference(const updater::FileList &published, const updater::FileList &other);

// What publishing `tree` after the tree `latest` changes: the tree's list, the files to pack
// (new, different, or renamed only in letter case, which is a new name to the package) and the
// files it no longer has.
struct TreeChange {
    updater::FileList list;
    QList<updater::ListedFile> packed;
    QStringList removed;
};

// The change of publishing the tree whose list is `list` after `latest`.
TreeChange change_of(const updater::FileList &list, const std::optional<updater::FileList> &latest);

// The paths `before` has and `after` lacks.
QStringList dropped_between(const updater::FileList &before, const updater::FileList &after);

// Warns of each path in `dropped` that is one of the launcher's own files (the executable, what
// its build ships): launchers never remove those, so version `version` leaves players the copy
// they have.
void warn_of_dropped_launcher_files(const QStringList &dropped, int version);

} // namespace publish::commands
