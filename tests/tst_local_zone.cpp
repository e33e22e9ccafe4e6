#include <QProcess>
#include <QTest>

#include "local_zone.h"

using namespace Qt::Literals::StringLiterals;

class tst_LocalZone : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanupTestCase();
    void programs_started_get_the_zone_as_given_data();
    void programs_started_get_the_zone_as_given();

private:
    const QByteArray given_ = qgetenv("TZ");
    const bool had_ = qEnvironmentVariableIsSet("TZ");
};

void tst_LocalZone::init()
{
    qunsetenv("TZ");
}

void tst_LocalZone::cleanupTestCase()
{
    if (had_)
        qputenv("TZ", given_);
    else
        qunsetenv("TZ");
}

void tst_LocalZone::programs_started_get_the_zone_as_given_data()
{
    QTest::addColumn<bool>("set");
    QTest::addColumn<QByteArray>("zone");
    QTest::newRow("unset") << false << QByteArray();
    QTest::newRow("a zone of the player's") << true << QByteArray("Europe/Lisbon");
    QTest::newRow("empty, which means UTC") << true << QByteArray();
}

// Settling names the zone for the process alone: a program it starts, such as the game, sees
// TZ exactly as the process was given it.
void tst_LocalZone::programs_started_get_the_zone_as_given()
{
    QFETCH(bool, set);
    QFETCH(QByteArray, zone);
    if (set)
        qputenv("TZ", zone);
    local_zone::settle();
#ifdef Q_OS_LINUX
    QCOMPARE(qgetenv("TZ"), set ? zone : QByteArray(":/etc/localtime"));
#else
    QCOMPARE(qEnvironmentVariableIsSet("TZ"), set);
#endif
    const QProcessEnvironment environment = local_zone::started_environment();
    QCOMPARE(environment.contains(u"TZ"_s), set);
    if (set)
        QCOMPARE(environment.value(u"TZ"_s).toUtf8(), zone);

    // What a started program really sees.
    QProcess shell;
    shell.setProcessEnvironment(environment);
    shell.start(u"sh"_s, {u"-c"_s, u"printf %s \"${TZ-unset}\""_s});
    QVERIFY(shell.waitForFinished());
    QCOMPARE(shell.readAllStandardOutput(), set ? zone : QByteArray("unset"));
}

QTEST_GUILESS_MAIN(tst_LocalZone)
#include "tst_local_zone.moc"
