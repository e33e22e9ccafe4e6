#include "updater/run/update_path.h"

#include <algorithm>
#include <limits>

namespace updater {

namespace {

// Where a repair starts: before every entry, version 0 included.
constexpr int NOTHING_INSTALLED = -1;

// The versions after `start` up to `latest`, in order.
QList<UpdateEntry> versions_between(const QList<UpdateEntry> &entries, int start, int latest)
{
    QList<UpdateEntry> steps;
    for (const UpdateEntry &entry : entries) {
        if (entry.version > start && entry.version <= latest)
            steps.append(entry);
    }
    return steps;
}

} // namespace

QList<UpdateEntry> cheapest_path(const QList<UpdateEntry> &entries, int installed, int latest,
                                 bool repair)
{
    const int start = repair ? NOTHING_INSTALLED : installed;
    const QList<UpdateEntry> steps = versions_between(entries, start, latest);
    if (std::any_of(steps.cbegin(), steps.cend(), [](const UpdateEntry &e) { return !e.size; }))
        return steps;

    // The cheapest cost of reaching each step's version, and whether its snapshot did.
    constexpr qint64 NONE = std::numeric_limits<qint64>::max();
    QList<qint64> best(steps.size(), NONE);
    QList<bool> by_snapshot(steps.size(), false);
    for (qsizetype i = 0; i < steps.size(); ++i) {
        const UpdateEntry &entry = steps[i];
        const int before = i == 0 ? start : steps[i - 1].version;
        const qint64 reached = i == 0 ? 0 : best[i - 1];
        qint64 step = *entry.size;
        if (!repair && takes_patch(entry, before))
            step = std::min(step, entry.patch->size);
        best[i] = reached + step;
        if (entry.snapshot && entry.snapshot->size < best[i]) {
            best[i] = entry.snapshot->size;
            by_snapshot[i] = true;
        }
    }
    // Back from the latest: versions one by one until a snapshot, which starts the path.
    QList<UpdateEntry> path;
    for (qsizetype i = steps.size() - 1; i >= 0; --i) {
        if (by_snapshot[i]) {
            const UpdateEntry &entry = steps[i];
            path.prepend(UpdateEntry{.version = entry.version,
                                     .filename = entry.snapshot->filename,
                                     .sha256 = entry.snapshot->sha256,
                                     .size = entry.snapshot->size,
                                     .files = entry.files,
                                     .snapshot = entry.snapshot});
            break;
        }
        path.prepend(steps[i]);
    }
    return path;
}

qint64 path_bytes(const QList<UpdateEntry> &path, int installed)
{
    qint64 total = 0;
    int before = installed;
    for (const UpdateEntry &step : path) {
        total += takes_patch(step, before) ? step.patch->size : step.size.value_or(0);
        before = step.version;
    }
    return total;
}

std::optional<qint64> full_package_bytes(const QList<UpdateEntry> &entries, int installed,
                                         int latest, bool repair)
{
    qint64 total = 0;
    for (const UpdateEntry &entry :
         versions_between(entries, repair ? NOTHING_INSTALLED : installed, latest)) {
        if (!entry.size)
            return std::nullopt;
        total += *entry.size;
    }
    return total;
}

} // namespace updater
