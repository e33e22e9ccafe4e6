#pragma once

#include <functional>

#include <QtGlobal>

namespace publish {

// How many threads the machine runs at once, at least one.
int core_count();

// Calls `work` once for each of 0 to `count` - 1, on every core (the calling thread among them),
// in no particular order, and returns when all are done. The first exception a call throws is
// thrown again here once the others have ended; the indices not yet started are skipped then.
void on_every_core(qsizetype count, const std::function<void(qsizetype)> &work);

} // namespace publish
