// Times one real update run. Usage: bench_update_run BASE_URL INSTALL_ROOT
// Prints the seconds taken and the peak resident set size in KiB.
#include <chrono>
#include <cstdio>

#include <QCoreApplication>

#include <sys/resource.h>

#include "updater/run_to_completion.h"
#include "updater/updater_worker.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fputs("usage: bench_update_run BASE_URL INSTALL_ROOT\n", stderr);
        return 2;
    }
    const std::filesystem::path root = argv[2];
    auto *worker = new updater::UpdaterWorker({QString::fromLocal8Bit(argv[1])},
                                              root / "game" / "update.ini", root);
    const auto start = std::chrono::steady_clock::now();
    const updater::RunOutcome outcome = updater::run_to_completion(worker);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!outcome.success)
        std::fprintf(stderr, "the run failed: %s\n", qPrintable(outcome.error));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%.3f %ld\n", elapsed.count(), usage.ru_maxrss);
    return outcome.success ? 0 : 1;
}
