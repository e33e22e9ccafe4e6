#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "single_instance_guard.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// Starts a guard holder and returns what it said about the guard.
QByteArray start_holder(QProcess &holder, const QString &temporary)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"TMPDIR"_s, temporary);
    holder.setProcessEnvironment(environment);
    holder.start(QStringLiteral(GUARD_HOLDER), {});
    if (!holder.waitForStarted() || !holder.waitForReadyRead(10000))
        return "no answer";
    return holder.readLine().trimmed();
}

void end_holder(QProcess &holder)
{
    holder.write("\n");
    holder.closeWriteChannel();
    holder.waitForFinished(10000);
}

} // namespace

class tst_SingleInstanceGuard : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void second_process_is_refused_until_the_first_ends();
    void a_copy_that_ended_without_release_does_not_block();
    void release_twice_is_harmless();
};

void tst_SingleInstanceGuard::second_process_is_refused_until_the_first_ends()
{
    QTemporaryDir temporary;
    QVERIFY2(temporary.isValid(), qPrintable(temporary.errorString()));
    const QString lock = temporary.filePath(u"kestrovar_launcher.lock"_s);
    QProcess first;
    QCOMPARE(start_holder(first, temporary.path()), QByteArray("acquired"));
    QVERIFY(QFileInfo::exists(lock));

    QProcess second;
    QCOMPARE(start_holder(second, temporary.path()), QByteArray("refused"));
    end_holder(second);
    QCOMPARE(second.exitCode(), 0);
    // The refused copy's release leaves the first copy's lock in place.
    QVERIFY(QFileInfo::exists(lock));

    end_holder(first);
    QVERIFY(!QFileInfo::exists(lock));
    QProcess third;
    QCOMPARE(start_holder(third, temporary.path()), QByteArray("acquired"));
    end_holder(third);
}

void tst_SingleInstanceGuard::a_copy_that_ended_without_release_does_not_block()
{
    QTemporaryDir temporary;
    QVERIFY2(temporary.isValid(), qPrintable(temporary.errorString()));
    QProcess crashed;
    QCOMPARE(start_holder(crashed, temporary.path()), QByteArray("acquired"));
    crashed.kill();
    crashed.waitForFinished();
    QProcess next;
    QCOMPARE(start_holder(next, temporary.path()), QByteArray("acquired"));
    end_holder(next);
}

void tst_SingleInstanceGuard::release_twice_is_harmless()
{
    QTemporaryDir temporary;
    QVERIFY2(temporary.isValid(), qPrintable(temporary.errorString()));
    qputenv("TMPDIR", temporary.path().toUtf8());
    {
        SingleInstanceGuard guard(u"Local\\Kestrovar_GameLauncher"_s);
        QVERIFY(guard.acquired);
        SingleInstanceGuard refused(u"Local\\Kestrovar_GameLauncher"_s);
        QVERIFY(!refused.acquired);
        refused.release();
        refused.release();
        guard.release();
        guard.release();
    }
    SingleInstanceGuard again(u"Local\\Kestrovar_GameLauncher"_s);
    QVERIFY(again.acquired);
    qunsetenv("TMPDIR");
}

QTEST_GUILESS_MAIN(tst_SingleInstanceGuard)
#include "tst_single_instance_guard.moc"
