#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include "app_paths.h"
#include "test_support.h"
#include "updater/manifest.h"
#include "updater/publication.h"
#include "updater/safe_extract.h"
#include "updater/sha256.h"

using namespace Qt::Literals::StringLiterals;
using app_paths::to_path;
using test_support::read_all;
using test_support::write_all;

namespace {

struct Outcome {
    int code = -1;
    QString output;
};

Outcome publish(const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(PUBLISH_TOOL), arguments);
    process.waitForFinished(120000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAll())};
}

QStringList listing(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

} // namespace

class tst_Publish : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void publishes_full_and_changed_packages_a_launcher_reads();
    void refuses_bad_input_without_touching_the_directory_data();
    void refuses_bad_input_without_touching_the_directory();
    void check_finds_problems_data();
    void check_finds_problems();
    void check_simulates_an_update_run();
    void expiry_is_checked_and_resign_renews_it();
    void keygen_keeps_the_private_key_private();

private:
    QString path(const QString &relative) const { return dir->filePath(relative); }
    std::unique_ptr<QTemporaryDir> dir;
};

void tst_Publish::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY2(dir->isValid(), qPrintable(dir->errorString()));
    QVERIFY(write_all(path(u"v1/game/data.bin"_s), QByteArray(100000, 'a')));
    QVERIFY(write_all(path(u"v1/readme.txt"_s), "read me"));
    QVERIFY(write_all(path(u"v2/game/data.bin"_s), QByteArray(100000, 'b')));
    QVERIFY(write_all(path(u"v2/readme.txt"_s), "read me"));
    QVERIFY(write_all(path(u"v2/game/ação.txt"_s), "novo"));
}

void tst_Publish::publishes_full_and_changed_packages_a_launcher_reads()
{
    QCOMPARE(publish({u"add"_s, path(u"upd"_s), path(u"v1"_s)}).code, 0);
    const Outcome second = publish({u"add"_s, path(u"upd"_s), path(u"v2"_s), u"--changed-since"_s,
                                    path(u"v1"_s), u"--name"_s, u"brennoch"_s});
    QCOMPARE(second.code, 0);
    QCOMPARE(listing(path(u"upd"_s)), (QStringList{u"Updates.xml"_s, u"brennoch-2.zip"_s,
                                                   u"game-1.zip"_s, u"version.txt"_s}));

    const QList<updater::UpdateEntry> entries =
        updater::parse_updates(QString::fromUtf8(read_all(path(u"upd/Updates.xml"_s))));
    QCOMPARE(entries.size(), 2);
    QCOMPARE(entries[1].version, 2);
    QCOMPARE(entries[1].filename, u"brennoch-2.zip"_s);
    QCOMPARE(*entries[1].sha256, updater::sha256_file_hex(to_path(path(u"upd/brennoch-2.zip"_s))));
    QCOMPARE(updater::parse_version_text(QString::fromUtf8(read_all(path(u"upd/version.txt"_s))))
                 .value_or(-1),
             2);

    // Only what changed goes into the second package, with its UTF-8 name intact.
    QTemporaryDir out;
    updater::_safe_extract(to_path(path(u"upd/brennoch-2.zip"_s)), to_path(out.path()));
    QCOMPARE(listing(out.filePath(u"game"_s)), (QStringList{u"ação.txt"_s, u"data.bin"_s}));
    QVERIFY(!QFileInfo::exists(out.filePath(u"readme.txt"_s)));
    QCOMPARE(publish({u"check"_s, path(u"upd"_s)}).code, 0);
}

void tst_Publish::refuses_bad_input_without_touching_the_directory_data()
{
    QTest::addColumn<QString>("case_name");
    QTest::addColumn<QString>("message");
    QTest::newRow("unreadable tree") << u"missing tree"_s << u"not a readable directory"_s;
    QTest::newRow("version not above the last")
        << u"old version"_s << u"above the last version (1)"_s;
    QTest::newRow("name with a backslash") << u"backslash"_s << u"not a safe package member name"_s;
    QTest::newRow("malformed index") << u"malformed"_s << u"Updates.xml cannot be used"_s;
    QTest::newRow("nothing changed") << u"unchanged"_s << u"nothing to publish"_s;
    QTest::newRow("a key that is not one") << u"bad key"_s << u"no Ed25519 private key"_s;
}

void tst_Publish::refuses_bad_input_without_touching_the_directory()
{
    QFETCH(QString, case_name);
    QFETCH(QString, message);
    QCOMPARE(publish({u"add"_s, path(u"upd"_s), path(u"v1"_s)}).code, 0);
    QStringList arguments{u"add"_s, path(u"upd"_s), path(u"v2"_s)};
    if (case_name == u"missing tree")
        arguments[2] = path(u"nowhere"_s);
    if (case_name == u"old version")
        arguments += {u"--version"_s, u"1"_s};
    if (case_name == u"backslash")
        QVERIFY(write_all(path(u"v2/game\\evil.txt"_s), "x"));
    if (case_name == u"malformed")
        QVERIFY(write_all(path(u"upd/Updates.xml"_s), "<updates><update>"));
    if (case_name == u"unchanged")
        arguments += {u"--changed-since"_s, path(u"v2"_s)};
    if (case_name == u"bad key") {
        QVERIFY(write_all(path(u"key.pem"_s), "not a key"));
        arguments += {u"--sign"_s, path(u"key.pem"_s)};
    }
    const QStringList before = listing(path(u"upd"_s));
    const QByteArray manifest = read_all(path(u"upd/Updates.xml"_s));
    const Outcome outcome = publish(arguments);
    QCOMPARE(outcome.code, 1);
    QVERIFY2(outcome.output.contains(message), qPrintable(outcome.output));
    QCOMPARE(listing(path(u"upd"_s)), before);
    QCOMPARE(read_all(path(u"upd/Updates.xml"_s)), manifest);
}

void tst_Publish::check_finds_problems_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("message");
    QTest::newRow("package missing")
        << u"missing"_s << u"game-2.zip (version 2): the package is missing"_s;
    QTest::newRow("package changed after publishing")
        << u"changed"_s << u"the sha256 does not match"_s;
    QTest::newRow("unsafe member path")
        << u"hostile"_s << u"Caminho inseguro dentro do ZIP: ../x.txt"_s;
    QTest::newRow("version.txt ahead of the manifest") << u"ahead"_s << u"version.txt names 9"_s;
    QTest::newRow("publication statement missing")
        << u"unsigned"_s << u"publication.txt is missing"_s;
    QTest::newRow("statement of the earlier publication")
        << u"earlier"_s << u"Updates.xml is not the one this publication covers"_s;
}

void tst_Publish::check_finds_problems()
{
    QFETCH(QString, damage);
    QFETCH(QString, message);
    QCOMPARE(publish({u"keygen"_s, path(u"key.pem"_s)}).code, 0);
    QCOMPARE(
        publish({u"add"_s, path(u"upd"_s), path(u"v1"_s), u"--sign"_s, path(u"key.pem"_s)}).code,
        0);
    const QByteArray first_statement = read_all(path(u"upd/publication.txt"_s));
    QCOMPARE(
        publish({u"add"_s, path(u"upd"_s), path(u"v2"_s), u"--sign"_s, path(u"key.pem"_s)}).code,
        0);
    QCOMPARE(publish({u"check"_s, path(u"upd"_s), u"--sign"_s, path(u"key.pem"_s)}).code, 0);
    const QString package = path(u"upd/game-2.zip"_s);
    if (damage == u"missing")
        QVERIFY(QFile::remove(package));
    if (damage == u"changed")
        QVERIFY(write_all(package, read_all(path(u"upd/game-1.zip"_s))));
    if (damage == u"hostile") {
        const QByteArray hostile = read_all(QStringLiteral(LAUNCHER_TEST_DATA "/dotdot_first.zip"));
        QVERIFY(write_all(package, hostile));
        QByteArray manifest = read_all(path(u"upd/Updates.xml"_s));
        const QByteArray old_digest = manifest.mid(manifest.lastIndexOf("<sha256>") + 8, 64);
        manifest.replace(old_digest, updater::sha256_file_hex(to_path(package)).toUtf8());
        QVERIFY(write_all(path(u"upd/Updates.xml"_s), manifest));
    }
    if (damage == u"ahead")
        QVERIFY(write_all(path(u"upd/version.txt"_s), "9\n"));
    if (damage == u"unsigned")
        QVERIFY(QFile::remove(path(u"upd/publication.txt"_s)));
    if (damage == u"earlier")
        QVERIFY(write_all(path(u"upd/publication.txt"_s), first_statement));
    const Outcome outcome = publish({u"check"_s, path(u"upd"_s), u"--sign"_s, path(u"key.pem"_s)});
    QCOMPARE(outcome.code, 1);
    QVERIFY2(outcome.output.contains(u"problem: "_s) && outcome.output.contains(message),
             qPrintable(outcome.output));
}

// A publication that runs out within a week is flagged, an expired one is a problem, and
// `resign` renews it over the same index files with a higher serial.
void tst_Publish::expiry_is_checked_and_resign_renews_it()
{
    QCOMPARE(publish({u"keygen"_s, path(u"key.pem"_s)}).code, 0);
    const QStringList sign = {u"--sign"_s, path(u"key.pem"_s)};
    QCOMPARE(publish(QStringList{u"add"_s, path(u"upd"_s), path(u"v1"_s)} + sign
                     + QStringList{u"--expires"_s, u"3"_s})
                 .code,
             0);
    const QByteArray manifest = read_all(path(u"upd/Updates.xml"_s));
    const updater::Publication first =
        updater::parse_publication(read_all(path(u"upd/publication.txt"_s)));
    QVERIFY(first.expires);
    QCOMPARE(first.expires->daysTo(QDateTime::currentDateTimeUtc().addDays(3)), 0);
    Outcome checked = publish(QStringList{u"check"_s, path(u"upd"_s)} + sign);
    QCOMPARE(checked.code, 0);
    QVERIFY2(checked.output.contains(u"warning: the publication expires on"_s),
             qPrintable(checked.output));

    QCOMPARE(publish(QStringList{u"resign"_s, path(u"upd"_s)} + sign
                     + QStringList{u"--expires"_s, u"30"_s})
                 .code,
             0);
    const updater::Publication renewed =
        updater::parse_publication(read_all(path(u"upd/publication.txt"_s)));
    QVERIFY(renewed.serial > first.serial);
    QCOMPARE(read_all(path(u"upd/Updates.xml"_s)), manifest);
    checked = publish(QStringList{u"check"_s, path(u"upd"_s)} + sign);
    QCOMPARE(checked.code, 0);
    QVERIFY2(!checked.output.contains(u"warning"_s), qPrintable(checked.output));

    QCOMPARE(publish(QStringList{u"resign"_s, path(u"upd"_s)} + sign).code, 0);
    QVERIFY(!updater::parse_publication(read_all(path(u"upd/publication.txt"_s))).expires);
    QCOMPARE(publish({u"add"_s, path(u"upd"_s), path(u"v2"_s), u"--expires"_s, u"3"_s}).code, 1);
}

void tst_Publish::check_simulates_an_update_run()
{
    QCOMPARE(publish({u"add"_s, path(u"upd"_s), path(u"v1"_s)}).code, 0);
    QCOMPARE(publish({u"add"_s, path(u"upd"_s), path(u"v2"_s), u"--changed-since"_s, path(u"v1"_s)})
                 .code,
             0);
    QVERIFY(write_all(path(u"install/game/update.ini"_s), "1\n"));
    const Outcome outcome =
        publish({u"check"_s, path(u"upd"_s), u"--simulate"_s, path(u"install"_s)});
    QCOMPARE(outcome.code, 0);
    QVERIFY2(outcome.output.contains(u"simulate: installing 2"_s)
                 && !outcome.output.contains(u"installing 1"_s),
             qPrintable(outcome.output));
    QVERIFY2(outcome.output.contains(u"ends at version 2"_s), qPrintable(outcome.output));
    // The real install root is only read.
    QCOMPARE(listing(path(u"install"_s)), QStringList{u"game"_s});
    QCOMPARE(read_all(path(u"install/game/update.ini"_s)), QByteArray("1\n"));
}

void tst_Publish::keygen_keeps_the_private_key_private()
{
    const Outcome made = publish({u"keygen"_s, path(u"key.pem"_s)});
    QCOMPARE(made.code, 0);
    struct stat status {};
    QCOMPARE(::stat(qPrintable(path(u"key.pem"_s)), &status), 0);
    QCOMPARE(status.st_mode & 0777, 0600u);
    const QByteArray key = read_all(path(u"key.pem"_s));
    QVERIFY(key.startsWith("-----BEGIN PRIVATE KEY-----"));
    // The private key is never printed; the public one is, in the build setting's form.
    QVERIFY(!made.output.contains(QString::fromLatin1(key.split('\n').value(1))));
    QVERIFY(made.output.contains(u"-DLAUNCHER_UPDATE_PUBLIC_KEYS="_s));
    QCOMPARE(publish({u"keygen"_s, path(u"key.pem"_s)}).code, 1);
    QCOMPARE(read_all(path(u"key.pem"_s)), key);
    QCOMPARE(
        publish({u"add"_s, path(u"upd"_s), path(u"v1"_s), u"--sign"_s, path(u"key.pem"_s)}).code,
        0);
    QVERIFY(!listing(path(u"upd"_s)).join(u' ').contains(u"pem"_s));
}

QTEST_GUILESS_MAIN(tst_Publish)
#include "tst_publish.moc"
