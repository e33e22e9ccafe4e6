// Runs one update run for a test that needs its own process (a file system of its own, say).
// Usage: update_run_helper [--repair] [--last-run-file] [--unpack-while-downloading-from BYTES]
// INSTALL_ROOT BASE_URL...   Prints "finished SUCCESS UPDATED ERROR VERSION"; with
// --last-run-file the run writes game/last-update.txt as a launcher built with
// LAUNCHER_LAST_RUN_FILE does. Each notice's key goes to the standard error as "notice KEY".
#include <cstdio>

#include <QCoreApplication>

#include "updater/fetch/http_library.h"
#include "updater/run/run_to_completion.h"
#include "updater/run/updater_worker.h"

int main(int argc, char *argv[])
{
    // Before the worker's thread starts, as in the launcher.
    const updater::HttpLibrary http_library;
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments().mid(1);
    const auto option = [&](QStringView name) {
        const bool given = !arguments.isEmpty() && arguments.first() == name;
        if (given)
            arguments.removeFirst();
        return given;
    };
    const bool repair = option(u"--repair");
    const bool last_run_file = option(u"--last-run-file");
    qint64 unpack_while_downloading_from = updater::UNPACK_WHILE_DOWNLOADING_FROM;
    if (arguments.size() > 1 && arguments.first() == u"--unpack-while-downloading-from") {
        arguments.removeFirst();
        unpack_while_downloading_from = arguments.takeFirst().toLongLong();
    }
    if (arguments.size() < 2)
        return 2;
    const std::filesystem::path root = arguments.takeFirst().toStdString();
    auto *worker =
        new updater::UpdaterWorker(arguments, root / "game" / "update.ini", root, repair);
    worker->set_request_timeout(std::chrono::seconds(10));
    worker->set_last_run_file(last_run_file);
    worker->set_unpack_while_downloading_from(unpack_while_downloading_from);
    QObject::connect(worker, &updater::UpdaterWorker::notice, [](const QString &key) {
        if (!key.isEmpty())
            std::fprintf(stderr, "notice %s\n", qPrintable(key));
    });
    const updater::RunOutcome outcome = updater::run_to_completion(worker);
    std::printf("finished %d %d %s %d\n", outcome.success, outcome.updated,
                qPrintable(outcome.error), outcome.version);
    return 0;
}
