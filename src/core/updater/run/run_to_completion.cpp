#include "updater/run/run_to_completion.h"

#include <QEventLoop>
#include <QThread>

#include "updater/run/updater_worker.h"

namespace updater {

RunOutcome run_to_completion(UpdaterWorker *worker)
{
    RunOutcome outcome;
    QThread thread;
    worker->moveToThread(&thread);
    QObject::connect(&thread, &QThread::started, worker, &UpdaterWorker::run);
    QObject::connect(worker, &UpdaterWorker::finished, &thread,
                     [&outcome](bool success, bool updated, const QString &error, int version) {
                         outcome = {success, updated, error, version};
                     });
    QObject::connect(worker, &UpdaterWorker::finished, &thread, &QThread::quit);
    QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    QEventLoop loop;
    QObject::connect(&thread, &QThread::finished, &loop, &QEventLoop::quit);
    thread.start();
    loop.exec();
    return outcome;
}

} // namespace updater
