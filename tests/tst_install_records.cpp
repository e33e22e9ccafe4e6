#include <filesystem>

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
    void finds_what_only_the_launcher_writes_data();
    void finds_what_only_the_launcher_writes();
    void protects_the_launchers_files_below_the_install_root();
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
    QTest::newRow("a record's temporary sibling")
        << u"game/update.ini.tmp"_s << false << u"game/update.ini.tmp"_s;
    QTest::newRow("the download cache, named once for all it holds")
        << u".launcher_cache/a/b.part"_s << false << u".launcher_cache"_s;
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

QTEST_GUILESS_MAIN(tst_InstallRecords)
#include "tst_install_records.moc"
