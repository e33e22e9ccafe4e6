#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "fs/path_text.h"
#include "installed_apps_entry.h"
#include "test_support.h"

using namespace Qt::Literals::StringLiterals;
using test_support::write_all;

class tst_InstalledAppsEntry : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void estimated_size_data();
    void estimated_size();
    void links_are_not_followed();
};

void tst_InstalledAppsEntry::estimated_size_data()
{
    // Files as relative path and size; the size Installed apps shows, in KiB.
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<int>("kib");
    QTest::newRow("an empty folder") << QStringList() << QList<int>() << 0;
    QTest::newRow("one byte is a whole KiB") << QStringList{u"a"_s} << QList<int>{1} << 1;
    QTest::newRow("exactly one KiB") << QStringList{u"a"_s} << QList<int>{1024} << 1;
    QTest::newRow("a byte past one KiB") << QStringList{u"a"_s} << QList<int>{1025} << 2;
    QTest::newRow("an empty file") << QStringList{u"a"_s} << QList<int>{0} << 0;
    QTest::newRow("summed before rounding")
        << QStringList{u"a"_s, u"b"_s} << QList<int>{600, 600} << 2;
    QTest::newRow("files in folders below")
        << QStringList{u"brennoch-launcher.exe"_s, u"game/data/assets_1.pak"_s,
                       u"game/maps/world.map"_s}
        << QList<int>{200 * 1024, 1024 * 1024, 3000} << 200 + 1024 + 3;
}

void tst_InstalledAppsEntry::estimated_size()
{
    QFETCH(QStringList, files);
    QFETCH(QList<int>, sizes);
    QFETCH(int, kib);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QVERIFY(QDir().mkpath(dir.filePath(u"empty folder"_s)));
    for (qsizetype i = 0; i < files.size(); ++i)
        QVERIFY(write_all(dir.filePath(files[i]), QByteArray(sizes[i], 'x')));
    QCOMPARE(installed_apps_entry::estimated_size_kib(fs::to_path(dir.path())), std::uint32_t(kib));
}

// A link inside the install (a player's shortcut to a screenshots folder, say) is not what the
// install takes up.
void tst_InstalledAppsEntry::links_are_not_followed()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QVERIFY(write_all(dir.filePath(u"elsewhere/big.bin"_s), QByteArray(64 * 1024, 'b')));
    QVERIFY(write_all(dir.filePath(u"install/game.exe"_s), QByteArray(2048, 'g')));
    QVERIFY(QFile::link(dir.filePath(u"elsewhere"_s), dir.filePath(u"install/folder link"_s)));
    QVERIFY(
        QFile::link(dir.filePath(u"elsewhere/big.bin"_s), dir.filePath(u"install/file link"_s)));
    QCOMPARE(installed_apps_entry::estimated_size_kib(fs::to_path(dir.filePath(u"install"_s))),
             std::uint32_t(2));
}

QTEST_MAIN(tst_InstalledAppsEntry)
#include "tst_installed_apps_entry.moc"
