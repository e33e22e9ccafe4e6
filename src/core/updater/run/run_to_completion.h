#pragma once

#include <QString>

namespace updater {

class UpdaterWorker;

// What a run's `finished` said.
struct RunOutcome {
    bool success = false;
    bool updated = false;
    QString error;
    int version = 0;
};

// For tools without a window: runs `worker` (made without a parent, its other signals already
// connected as the caller wishes) on a thread of its own, serves this thread's events until the
// run ends, and deletes the worker.
RunOutcome run_to_completion(UpdaterWorker *worker);

} // namespace updater
