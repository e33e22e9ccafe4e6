// Runs one update run for a test that needs its own process (a file system of its own, say).
// Usage: update_run_helper INSTALL_ROOT BASE_URL...   Prints "finished SUCCESS UPDATED ERROR
// VERSION".
#include <cstdio>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include "updater/updater_worker.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments().mid(1);
    if (arguments.size() < 2)
        return 2;
    const std::filesystem::path root = arguments.takeFirst().toStdString();
    QThread thread;
    auto *worker = new updater::UpdaterWorker(arguments, root / "game" / "update.ini", root);
    worker->set_request_timeout(std::chrono::seconds(10));
    worker->moveToThread(&thread);
    QObject::connect(&thread, &QThread::started, worker, &updater::UpdaterWorker::run);
    QObject::connect(worker, &updater::UpdaterWorker::finished,
                     [](bool success, bool updated, const QString &error, int version) {
                         std::printf("finished %d %d %s %d\n", success, updated, qPrintable(error),
                                     version);
                     });
    QObject::connect(worker, &updater::UpdaterWorker::finished, &thread, &QThread::quit);
    QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    QEventLoop loop;
    QObject::connect(&thread, &QThread::finished, &loop, &QEventLoop::quit);
    thread.start();
    loop.exec();
    return 0;
}
