#include <filesystem>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "fs/path_text.h"
#include "updater/install/install_records.h"

using namespace Qt::Literals::StringLiterals;

class tst_InstallRecords : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void reads_local_version_data();
    void reads_local_version();
    void unreadable_local_version_is_a_file_system_failure();
    void writes_local_version_atomically();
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

QTEST_GUILESS_MAIN(tst_InstallRecords)
#include "tst_install_records.moc"
