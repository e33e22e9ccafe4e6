// Times one real update run. Usage: bench_update_run BASE_URL INSTALL_ROOT
// Prints the seconds taken and the peak resident set size in KiB.
#include <chrono>
#include <cstdio>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>

#include <sys/resource.h>

#include "updater/updater_worker.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fputs("usage: bench_update_run BASE_URL INSTALL_ROOT\n", stderr);
        return 2;
    }
    const std::filesystem::path root = argv[2];
    QThread thread;
    auto *worker = new updater::UpdaterWorker({QString::fromLocal8Bit(argv[1])},
                                              root / "game" / "update.ini", root);
    worker->moveToThread(&thread);
    bool success = false;
    QObject::connect(&thread, &QThread::started, worker, &updater::UpdaterWorker::run);
    QObject::connect(worker, &updater::UpdaterWorker::finished,
                     [&](bool ok, bool, const QString &error, int) {
                         success = ok;
                         if (!ok)
                             std::fprintf(stderr, "the run failed: %s\n", qPrintable(error));
                     });
    QObject::connect(worker, &updater::UpdaterWorker::finished, &thread, &QThread::quit);
    QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    QEventLoop loop;
    QObject::connect(&thread, &QThread::finished, &loop, &QEventLoop::quit);
    const auto start = std::chrono::steady_clock::now();
    thread.start();
    loop.exec();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%.3f %ld\n", elapsed.count(), usage.ru_maxrss);
    return success ? 0 : 1;
}
