#pragma once

#include <chrono>
#include <memory>

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include "test_http_server.h"
#include "test_support.h"

// Trees published with the real tool into an update directory, and real update runs that install
// them, for the tests that follow a tree from the operator's hands to a player's install. A test
// that includes this defines PUBLISH_TOOL and UPDATE_RUN_HELPER and links the test HTTP server.
namespace published_trees {

using namespace Qt::Literals::StringLiterals;

using Tree = QMap<QString, QByteArray>;

// Every file and link below `root`, links as "-> target", without the launcher's own records.
inline Tree tree_of(const QString &root)
{
    Tree files;
    QDirIterator it(root, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString relative = QDir(root).relativeFilePath(file);
        const QFileInfo info(file);
        if (relative.startsWith(u"game/update."_s) || relative.startsWith(u".launcher_"_s)
            || (info.isDir() && !info.isSymLink()))
            continue;
        files.insert(relative, info.isSymLink() ? "-> " + info.symLinkTarget().toUtf8()
                                                : test_support::read_all(file));
    }
    return files;
}

inline bool write_tree(const QString &root, const Tree &files)
{
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (!test_support::write_all(root + u'/' + it.key(), it.value()))
            return false;
    }
    return true;
}

// One folder per test function, holding the update directory "upd", the trees published into it
// and the installs. A test class derives from it beside QObject and calls start() from init().
class Fixture {
protected:
    void start()
    {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY2(dir->isValid(), qPrintable(dir->errorString()));
        trees = 0;
        ignores_ranges = false;
        break_off_range_over = -1;
        sources = 1;
        range_bodies.clear();
        endless_ranges = false;
        disk_mib = 0;
        launcher = QStringLiteral(UPDATE_RUN_HELPER);
    }

    // Publishes `files` as the next version with the real tool, those named in `permissions`
    // with those permissions.
    bool publish(const Tree &files, const QStringList &extra = {},
                 const QMap<QString, QFile::Permissions> &permissions = {})
    {
        const QString tree = path(u"tree-%1"_s.arg(++trees));
        QDir().mkpath(tree);
        if (!write_tree(tree, files))
            return false;
        for (auto it = permissions.cbegin(); it != permissions.cend(); ++it) {
            if (!QFile::setPermissions(tree + u'/' + it.key(), it.value()))
                return false;
        }
        return test_support::run(QStringLiteral(PUBLISH_TOOL),
                                 QStringList{u"add"_s, path(u"upd"_s), tree} + extra);
    }

    // One update run of the install below `install` in a process of its own, optionally under
    // strace with `strace_arguments`; returns what it printed, or its exit when it was killed.
    // `requests`, when given, receives the paths the run asked for.
    QString run_update(const QString &install, bool repair = false,
                       const QStringList &strace_arguments = {},
                       QList<QByteArray> *requests = nullptr)
    {
        TestHttpServer server;
        if (!server.listen())
            return u"no server"_s;
        server.serves_ranges = !ignores_ranges;
        server.break_off_range_over = break_off_range_over;
        server.range_bodies = range_bodies;
        server.endless_ranges = endless_ranges;
        for (const QString &name : QDir(path(u"upd"_s)).entryList(QDir::Files))
            server.serve("/Launcher/" + name.toUtf8(),
                         test_support::read_all(path(u"upd/"_s + name)));
        // On a disk of its own the run works on a copy of the install, copied back when it ends.
        const QString disk = path(u"disk"_s);
        QStringList arguments{disk_mib > 0 ? disk : install};
        // The same server under other names, as sources the run tells apart.
        for (int i = 0; i < sources; ++i)
            arguments.append(i == 0 ? server.base_url()
                                    : server.base_url().replace(u"127.0.0.1"_s, u"localhost"_s));
        if (repair)
            arguments.prepend(u"--repair"_s);
        QProcess process;
        if (disk_mib > 0) {
            QDir().mkpath(disk);
            const QString script =
                u"mount -t tmpfs -o size=\"$1\"m tmpfs \"$2\" && cp -a \"$3/.\" \"$2/\" || exit 3; "
                "disk=$2; install=$3; shift 3; \"$@\"; status=$?; "
                "rm -rf \"$install\" && cp -a \"$disk\" \"$install\" && exit $status"_s;
            process.start(u"unshare"_s,
                          QStringList{u"--user"_s, u"--map-root-user"_s, u"--mount"_s, u"sh"_s,
                                      u"-c"_s, script, u"sh"_s, QString::number(disk_mib), disk,
                                      install, launcher}
                              + arguments);
        } else if (strace_arguments.isEmpty()) {
            process.start(launcher, arguments);
        } else {
            test_support::start_traced(process, QStringList{u"-f"_s, u"-o"_s, u"/dev/null"_s}
                                                    + strace_arguments + QStringList{launcher}
                                                    + arguments);
        }
        // The server lives on this thread's events. The process may be seen to end while they
        // are handled, after which waitForFinished() never again returns true: its state says
        // when it has ended. A run that hangs is reported as such rather than left to the
        // suite's time-out.
        QDeadlineTimer deadline(std::chrono::minutes(4));
        while (process.state() != QProcess::NotRunning) {
            if (deadline.hasExpired()) {
                process.kill();
                process.waitForFinished();
                return u"hung"_s;
            }
            process.waitForFinished(10);
            QCoreApplication::processEvents();
        }
        if (requests)
            *requests = server.request_paths;
        last_request_heads = server.request_heads;
        last_diagnostics = QString::fromUtf8(process.readAllStandardError());
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() == 137)
            return u"killed"_s;
        return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    }

    QString path(const QString &relative) const { return dir->filePath(relative); }

    std::unique_ptr<QTemporaryDir> dir;
    // The program that runs the updates: the update run helper, or a copy of it that a test put
    // where a launcher lives.
    QString launcher;
    QString last_diagnostics;         // what the last run said on its standard error
    bool ignores_ranges = false;      // the next runs' server answers ranges with the whole file
    qint64 break_off_range_over = -1; // as TestHttpServer's, for the next runs' server
    int sources = 1; // how many update sources the next runs name, each the one server
    // The next runs' server answers ranges of these paths from these bytes, and every range
    // without an end when `endless_ranges`.
    QMap<QByteArray, QByteArray> range_bodies;
    bool endless_ranges = false;
    // When set, the next runs' install root is a file system of its own of this many MiB.
    int disk_mib = 0;
    QList<QByteArray> last_request_heads; // every request head of the last run
    int trees = 0;
};

} // namespace published_trees
