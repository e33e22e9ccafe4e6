#include <filesystem>
#include <limits>
#include <optional>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "fs/path_text.h"
#include "test_support.h"
#include "updater/install/install_records.h"

using namespace Qt::Literals::StringLiterals;

class tst_InstallRecords : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void reads_local_version_data();
    void reads_local_version();
    void unreadable_local_version_is_a_file_system_failure();
    void writes_local_version_atomically();
    void publication_record_round_trips_data();
    void publication_record_round_trips();
    void publication_record_reads_what_it_did_not_write_data();
    void publication_record_reads_what_it_did_not_write();
    void finds_what_only_the_launcher_writes_data();
    void finds_what_only_the_launcher_writes();
    void protects_the_launchers_files_below_the_install_root();
    void last_run_record_keeps_each_line_one_line_data();
    void last_run_record_keeps_each_line_one_line();
};

void tst_InstallRecords::reads_local_version_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("expected");
    QTest::newRow("ini lines") << QByteArray("[update]\nversion=12\n") << 12;
    QTest::newRow("first run of digits") << QByteArray("release 1.2") << 1;
    QTest::newRow("empty file") << QByteArray() << 0;
    QTest::newRow("invalid bytes are dropped, joining digits") << QByteArray("1\xff"
                                                                             "2")
                                                               << 12;
    QTest::newRow("a valid non-ASCII character separates") << QByteArray("1\xc3\xa9"
                                                                         "2")
                                                           << 1;
    QTest::newRow("too large for a version counts as nothing installed")
        << QByteArray("99999999999") << 0;
}

void tst_InstallRecords::reads_local_version()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, expected);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QFile file(dir.filePath(u"update.ini"_s));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    QCOMPARE(updater::read_local_version(fs::to_path(file.fileName())), expected);
    QCOMPARE(updater::read_local_version(fs::to_path(dir.filePath(u"missing.ini"_s))), 0);
}

void tst_InstallRecords::unreadable_local_version_is_a_file_system_failure()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QVERIFY_THROWS_EXCEPTION(std::filesystem::filesystem_error,
                             updater::read_local_version(fs::to_path(dir.path())));
}

void tst_InstallRecords::writes_local_version_atomically()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString path = dir.filePath(u"game/update.ini"_s);
    updater::write_local_version(fs::to_path(path), 7);
    updater::write_local_version(fs::to_path(path), 12);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
#ifdef Q_OS_WIN
    QCOMPARE(file.readAll(), QByteArray("12\r\n"));
#else
    QCOMPARE(file.readAll(), QByteArray("12\n"));
#endif
    QCOMPARE(QDir(dir.filePath(u"game"_s)).entryList(QDir::Files), QStringList{u"update.ini"_s});
    QCOMPARE(updater::read_local_version(fs::to_path(path)), 12);
}

Q_DECLARE_METATYPE(updater::PublicationRecord)

void tst_InstallRecords::publication_record_round_trips_data()
{
    QTest::addColumn<updater::PublicationRecord>("seen");
    QTest::newRow("a serial and the key that signed it")
        << updater::PublicationRecord{1767139200, QByteArray(32, '\xa7')};
    QTest::newRow("the largest serial and a key")
        << updater::PublicationRecord{std::numeric_limits<qint64>::max(), QByteArray(32, 'k')};
    QTest::newRow("a serial alone") << updater::PublicationRecord{12, {}};
}

// What launchers read before the key line: the first 64 bytes, trimmed, "serial=" and a number
// with nothing after it.
std::optional<qint64> serial_as_older_launchers_read_it(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = file.read(64).trimmed();
    bool ok = false;
    const qint64 serial = text.startsWith("serial=") ? text.sliced(7).toLongLong(&ok) : -1;
    return ok && serial >= 0 ? std::optional(serial) : std::nullopt;
}

void tst_InstallRecords::publication_record_round_trips()
{
    QFETCH(updater::PublicationRecord, seen);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString path = dir.filePath(u"game/publication.ini"_s);
    updater::write_publication_record(fs::to_path(path), {1, QByteArray(32, 'o')});
    updater::write_publication_record(fs::to_path(path), seen);
    QCOMPARE(updater::read_publication_record(fs::to_path(path)), std::optional(seen));
    QCOMPARE(serial_as_older_launchers_read_it(path), std::optional(seen.serial));
    QCOMPARE(QDir(dir.filePath(u"game"_s)).entryList(QDir::Files),
             QStringList{u"publication.ini"_s});
}

void tst_InstallRecords::publication_record_reads_what_it_did_not_write_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("serial"); // -1: no record
    QTest::addColumn<QByteArray>("key");
    const QByteArray key(32, 'k');
    QTest::newRow("an older launcher's record")
        << QByteArray("serial=77\n") << qint64(77) << QByteArray();
    QTest::newRow("a key line that is not base64 counts as no key")
        << QByteArray("serial=77\nkey=*not base64*\n") << qint64(77) << QByteArray();
    QTest::newRow("line ends of Windows") << "serial=77\r\nkey=" + key.toBase64() + "\r\n"
                                          << qint64(77) << key;
    QTest::newRow("no serial") << "key=" + key.toBase64() + "\n" << qint64(-1) << QByteArray();
    QTest::newRow("a negative serial") << QByteArray("serial=-3\n") << qint64(-1) << QByteArray();
    QTest::newRow("empty") << QByteArray() << qint64(-1) << QByteArray();
}

void tst_InstallRecords::publication_record_reads_what_it_did_not_write()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, serial);
    QFETCH(QByteArray, key);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString path = dir.filePath(u"publication.ini"_s);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(text), text.size());
    file.close();
    const std::optional<updater::PublicationRecord> seen =
        updater::read_publication_record(fs::to_path(path));
    if (serial < 0) {
        QVERIFY(!seen);
    } else {
        QCOMPARE(seen, std::optional(updater::PublicationRecord{serial, key}));
    }
}

void tst_InstallRecords::finds_what_only_the_launcher_writes_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("as_windows"); // names compared as Windows compares them
    QTest::addColumn<QString>("found");   // empty: nothing
    QTest::newRow("the installed version") << u"game/update.ini"_s << false << u"game/update.ini"_s;
    QTest::newRow("the installed version's list")
        << u"game/update.files"_s << false << u"game/update.files"_s;
    QTest::newRow("the newest publication seen")
        << u"game/publication.ini"_s << false << u"game/publication.ini"_s;
    QTest::newRow("what support is told of the last run")
        << u"game/last-update.txt"_s << false << u"game/last-update.txt"_s;
    QTest::newRow("a record's temporary sibling")
        << u"game/update.ini.tmp"_s << false << u"game/update.ini.tmp"_s;
    QTest::newRow("the download cache, named once for all it holds")
        << u".launcher_cache/a/b.part"_s << false << u".launcher_cache"_s;
    QTest::newRow("the marker of a folder an uninstall kept")
        << u".launcher_kept"_s << false << u".launcher_kept"_s;
    QTest::newRow("a .launcher_ name deep in the tree")
        << u"data/maps/.launcher_aside"_s << false << u"data/maps/.launcher_aside"_s;
    QTest::newRow("a record in other letter case, compared as on Windows")
        << u"Game/Update.INI"_s << true << u"Game/Update.INI"_s;
    QTest::newRow("a .launcher_ name in other letter case, compared as on Windows")
        << u".Launcher_Cache/x"_s << true << u".Launcher_Cache"_s;
    QTest::newRow("a record in other letter case, compared with case")
        << u"Game/Update.INI"_s << false << QString();
    QTest::newRow("a record's name in another folder") << u"update.ini"_s << false << QString();
    QTest::newRow("a name that only begins like a record")
        << u"game/update.ini.bak"_s << false << QString();
    QTest::newRow("a game file") << u"game/data.bin"_s << false << QString();
}

// The records are where the launcher's build places them below the install root; the tool
// refuses a tree holding one, and a listed or signed launcher a package bringing one.
void tst_InstallRecords::finds_what_only_the_launcher_writes()
{
    QFETCH(QString, file);
    QFETCH(bool, as_windows);
    QFETCH(QString, found);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QVERIFY(test_support::write_all(dir.filePath(file), "x"));
    QVERIFY(test_support::write_all(dir.filePath(u"game.exe"_s), "x"));
    const std::filesystem::path root = fs::to_path(dir.path());
    const QStringList records = updater::InstallRecords::configured(root).record_paths(root);
    const Qt::CaseSensitivity name_case = as_windows ? Qt::CaseInsensitive : Qt::CaseSensitive;
    QCOMPARE(updater::launcher_paths_in(root, records, name_case),
             found.isEmpty() ? QStringList() : QStringList{found});
    QCOMPARE(updater::is_launcher_path(file, records, name_case), !found.isEmpty());
}

// A version may replace the launcher's own files, but no list removes them.
void tst_InstallRecords::protects_the_launchers_files_below_the_install_root()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const std::filesystem::path root = fs::to_path(dir.filePath(u"install"_s));
    const updater::InstallRecords records(root / "game" / "update.ini",
                                          {root / "brennoch-launcher",
                                           root / "platforms" / "qwindows.dll",
                                           root.parent_path() / "elsewhere" / "brennoch-launcher"});
    const QStringList recorded = records.record_paths(root);
    QVERIFY(recorded.contains(u"game/update.ini"_s));
    QVERIFY(!recorded.contains(u"brennoch-launcher"_s));
    const QStringList protected_paths = records.protected_paths(root);
    for (const QString &path : recorded)
        QVERIFY(protected_paths.contains(path));
    QCOMPARE(protected_paths.size(), recorded.size() + 2);
    QVERIFY(protected_paths.contains(u"brennoch-launcher"_s));
    QVERIFY(protected_paths.contains(u"platforms/qwindows.dll"_s));
}

void tst_InstallRecords::last_run_record_keeps_each_line_one_line_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QByteArray>("written");
    QTest::newRow("plain text") << u"file: game-5.zip"_s << QByteArray("file: game-5.zip");
    QTest::newRow("a line feed") << u"file: game\ncode: up_to_date.zip"_s
                                 << QByteArray("file: game?code: up_to_date.zip");
    QTest::newRow("a carriage return")
        << u"file: a\rsystem error: none.zip"_s << QByteArray("file: a?system error: none.zip");
    QTest::newRow("a terminal escape")
        << u"file: \x1b[2Jgame.zip"_s << QByteArray("file: ?[2Jgame.zip");
    QTest::newRow("a C1 control") << u"file: a\u0085b.zip"_s << QByteArray("file: a?b.zip");
    QTest::newRow("letters beyond ASCII") << u"file: ação.zip"_s << QByteArray("file: ação.zip");
}

// A name an unsigned index gave goes into the record: it cannot add a line support would read
// as one of the record's own.
void tst_InstallRecords::last_run_record_keeps_each_line_one_line()
{
    QFETCH(QString, line);
    QFETCH(QByteArray, written);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const std::filesystem::path record = fs::to_path(dir.filePath(u"game/last-update.txt"_s));
    updater::write_last_run(record, {u"update run: version 0"_s, line});
    QCOMPARE(test_support::read_all(fs::to_qstring(record)),
             "update run: version 0\n" + written + '\n');
}

QTEST_GUILESS_MAIN(tst_InstallRecords)
#include "tst_install_records.moc"
