#pragma once

#include <optional>

#include <QList>

#include "updater/formats/update_entry.h"

namespace updater {

// Whether a step taken from version `before` takes its version's patch package: the patch must
// apply to exactly that version.
inline bool takes_patch(const UpdateEntry &step, int before)
{
    return step.patch && step.patch->from == before;
}

// The packages that take an install at version `installed` to version `latest` for the fewest
// bytes, in the order they install: each version's package or its patch package (counted when
// its patch applies to the version installed just before, and not for a repair), or a snapshot
// of a version's whole tree and the versions after it. A repair starts from nothing. A snapshot
// step is an entry whose file is its snapshot. Without a size on every entry the path is the
// versions in order, as before sizes existed.
QList<UpdateEntry> cheapest_path(const QList<UpdateEntry> &entries, int installed, int latest,
                                 bool repair);

// What `path`, as cheapest_path() returns it, fetches from version `installed` when every patch
// it counts on applies: per step the patch package when it is from the version before, else the
// step's own package.
qint64 path_bytes(const QList<UpdateEntry> &path, int installed);

// What the same run costs without patches and snapshots: the full packages of the versions in
// order. Nothing when an entry has no size.
std::optional<qint64> full_package_bytes(const QList<UpdateEntry> &entries, int installed,
                                         int latest, bool repair);

} // namespace updater
