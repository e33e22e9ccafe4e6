// Times one real update run. Usage: bench_update_run [--repair] BASE_URL INSTALL_ROOT
// Prints the seconds taken and the peak resident set size in KiB; on stderr, with
// BENCH_PHASES set, the seconds from each phase of the run to the next (a repair's check of the
// installed files counts as a phase of its own) and the highest anonymous memory seen in it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <QCoreApplication>

#include <sys/resource.h>

#include "local_zone.h"
#include "updater/fetch/http_library.h"
#include "updater/run/run_to_completion.h"
#include "updater/run/updater_worker.h"

namespace {

// The process's anonymous resident memory in KiB, as /proc reports it.
long anonymous_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("RssAnon:"))
            return std::stol(line.substr(8));
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    // As the launcher starts.
    const updater::HttpLibrary http_library;
    local_zone::settle();
    QCoreApplication app(argc, argv);
    const bool repair = argc == 4 && std::strcmp(argv[1], "--repair") == 0;
    if (argc != 3 && !repair) {
        std::fputs("usage: bench_update_run [--repair] BASE_URL INSTALL_ROOT\n", stderr);
        return 2;
    }
    char **arguments = argv + (repair ? 2 : 1);
    const std::filesystem::path root = arguments[1];
    auto *worker = new updater::UpdaterWorker({QString::fromLocal8Bit(arguments[0])},
                                              root / "game" / "update.ini", root, repair);
    const auto start = std::chrono::steady_clock::now();
    auto phase_start = start;
    QString current_phase = QStringLiteral("starting");
    const bool report_phases = qEnvironmentVariableIsSet("BENCH_PHASES");
    // Sampled every 10 ms while phases are reported; the phase's peak is taken as it ends.
    std::atomic<long> phase_peak{0};
    std::jthread sampler;
    if (report_phases) {
        sampler = std::jthread([&phase_peak](std::stop_token stop) {
            while (!stop.stop_requested()) {
                const long now = anonymous_kib();
                long seen = phase_peak.load();
                while (now > seen && !phase_peak.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    auto end_phase = [&](const QString &next) {
        const auto now = std::chrono::steady_clock::now();
        if (report_phases) {
            const long peak = std::max(phase_peak.exchange(anonymous_kib()), anonymous_kib());
            std::fprintf(stderr, "%-12s %.3f s, peak anonymous %ld MiB\n",
                         qPrintable(current_phase),
                         std::chrono::duration<double>(now - phase_start).count(), peak / 1024);
        }
        current_phase = next;
        phase_start = now;
    };
    QObject::connect(worker, &updater::UpdaterWorker::phase, &app,
                     [&](const QString &key, const QVariantMap &) { end_phase(key); });
    // The check's progress notices run from its start to the empty notice that ends it.
    bool checking = false;
    QObject::connect(worker, &updater::UpdaterWorker::notice, &app,
                     [&](const QString &key, const QVariantMap &) {
                         if (key == u"checking_files" && !checking) {
                             checking = true;
                             end_phase(QStringLiteral("checking"));
                         } else if (key.isEmpty() && checking) {
                             checking = false;
                             end_phase(QStringLiteral("checked"));
                         }
                     });
    QObject::connect(worker, &updater::UpdaterWorker::finished, &app,
                     [&] { end_phase(QString()); });
    const updater::RunOutcome outcome = updater::run_to_completion(worker);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!outcome.success)
        std::fprintf(stderr, "the run failed: %s\n", qPrintable(outcome.error));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%.3f %ld\n", elapsed.count(), usage.ru_maxrss);
    return outcome.success ? 0 : 1;
}
