#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "fs/path_text.h"
#include "installed_apps.h"
#include "launcher_config.h"
#include "test_support.h"
#include "updater/install/launcher_files.h"

using namespace Qt::Literals::StringLiterals;
using installed_apps::Entry;
using test_support::write_all;

Q_DECLARE_METATYPE(QList<Entry>)

// The game's entries in Installed apps: which are the installer's, whether an uninstall leaves
// the settings that every install shares (the entries are what Installed apps holds while the
// uninstaller runs, its own entry among them), which one the launcher keeps true for its install,
// and the size it gives it.
class tst_InstalledApps : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void knows_the_installers_entry_names_data();
    void knows_the_installers_entry_names();
    void another_install_keeps_the_shared_settings_data();
    void another_install_keeps_the_shared_settings();
    void finds_the_entry_of_this_install_data();
    void finds_the_entry_of_this_install();
    void estimated_size_data();
    void estimated_size();
    void links_are_not_followed();
};

namespace {

QString key(const QString &suffix = {})
{
    return launcher_config::INSTALLED_APPS_KEY + suffix;
}

} // namespace

void tst_InstalledApps::knows_the_installers_entry_names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("ours");
    QTest::newRow("the first install") << key() << true;
    QTest::newRow("the second install") << key(u" (2)"_s) << true;
    QTest::newRow("a twelfth install") << key(u" (12)"_s) << true;
    QTest::newRow("other letter case") << key().toUpper() << true;
    QTest::newRow("number one is never written") << key(u" (1)"_s) << false;
    QTest::newRow("a leading zero") << key(u" (02)"_s) << false;
    QTest::newRow("no number") << key(u" ()"_s) << false;
    QTest::newRow("another word after the name") << key(u" Tools"_s) << false;
    QTest::newRow("the name inside another") << u"Other "_s + key() << false;
    QTest::newRow("another game") << u"Other Game"_s << false;
}

void tst_InstalledApps::knows_the_installers_entry_names()
{
    QFETCH(QString, name);
    QFETCH(bool, ours);
    QCOMPARE(installed_apps::is_entry_of_this_game(name), ours);
}

void tst_InstalledApps::another_install_keeps_the_shared_settings_data()
{
    // Folders as "{root}/...", below the test's own folder, where an install holds the launcher:
    // Programs/Brennoch (this install), Games/Brennoch and Programs/Brennoch2; Kept/Brennoch holds
    // only what an uninstall left of the player's, and Gone/Brennoch is not there.
    QTest::addColumn<QList<Entry>>("entries");
    QTest::addColumn<QString>("install_root");
    QTest::addColumn<bool>("other");
    const QString root = u"{root}/Programs/Brennoch"_s;
    const QString here = uR"({root}\Programs\Brennoch)"_s;
    QTest::newRow("nothing registered") << QList<Entry>() << root << false;
    QTest::newRow("only this install") << QList<Entry>{{key(), here}} << root << false;
    QTest::newRow("this install with a trailing backslash and other letter case")
        << QList<Entry>{{key(), uR"({root}\PROGRAMS\brennoch\)"_s}} << root << false;
    QTest::newRow("a second install in another folder")
        << QList<Entry>{{key(), here}, {key(u" (2)"_s), uR"({root}\Games\Brennoch)"_s}} << root
        << true;
    QTest::newRow("this is the second install and the first remains")
        << QList<Entry>{{key(), here}, {key(u" (2)"_s), uR"({root}\Games\Brennoch)"_s}}
        << u"{root}/Games/Brennoch"_s << true;
    QTest::newRow("a folder whose name only begins like this one's")
        << QList<Entry>{{key(u" (2)"_s), uR"({root}\Programs\Brennoch2)"_s}} << root << true;
    QTest::newRow("another game's entry")
        << QList<Entry>{{u"Other Game"_s, uR"({root}\Games\Brennoch)"_s}} << root << false;
    QTest::newRow("an entry with no folder")
        << QList<Entry>{{key(u" (2)"_s), QString()}} << root << false;
    // Regression: an install whose folder the player deleted by hand still counted, so the
    // last real uninstall kept the settings.
    QTest::newRow("a stale entry: its folder is gone")
        << QList<Entry>{{key(), here}, {key(u" (2)"_s), uR"({root}\Gone\Brennoch)"_s}} << root
        << false;
    QTest::newRow("a stale entry: its folder holds no launcher")
        << QList<Entry>{{key(), here}, {key(u" (2)"_s), uR"({root}\Kept\Brennoch)"_s}} << root
        << false;
}

void tst_InstalledApps::another_install_keeps_the_shared_settings()
{
    QFETCH(QList<Entry>, entries);
    QFETCH(QString, install_root);
    QFETCH(bool, other);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString launcher = updater::launcher_executable_name();
    for (const QString &install :
         {u"Programs/Brennoch"_s, u"Games/Brennoch"_s, u"Programs/Brennoch2"_s})
        QVERIFY(write_all(dir.filePath(install + u'/' + launcher), "launcher"));
    QVERIFY(write_all(dir.filePath(u"Kept/Brennoch/saves/slot1.sav"_s), "saved"));
    const auto placed = [&](QString folder) {
        folder.replace(u"{root}"_s, dir.path());
        // The entry's backslashes as Windows reads them.
        folder.replace(u'\\', u'/');
        return folder;
    };
    for (Entry &entry : entries)
        entry.install_location = placed(entry.install_location);
    QCOMPARE(installed_apps::other_install_registered(entries, fs::to_path(placed(install_root))),
             other);
}

void tst_InstalledApps::finds_the_entry_of_this_install_data()
{
    QTest::addColumn<QList<Entry>>("entries");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("found");
    const QString first = uR"(C:\Users\ilse\AppData\Local\Programs\Brennoch)"_s;
    const QString second = uR"(D:\Games\Brennoch)"_s;
    // As Installed apps holds them: the two installs, another program's entry naming the first
    // install's folder, and one whose name only starts like the game's.
    const QList<Entry> entries{{u"Other Game"_s, first},
                               {key(), first},
                               {key(u" (2)"_s), second},
                               {key(u"s"_s), uR"(D:\Games\x)"_s}};
    QTest::newRow("nothing registered") << QList<Entry>() << first << QString();
    QTest::newRow("the installer's entry by its folder") << entries << first << key();
    QTest::newRow("the second install's entry by its folder spelled otherwise")
        << entries << u"d:/GAMES/brennoch/"_s << key(u" (2)"_s);
    QTest::newRow("an entry whose name only starts like the game's")
        << entries << uR"(D:\Games\x)"_s << QString();
    QTest::newRow("a folder no entry names") << entries << uR"(D:\Games\Elsewhere)"_s << QString();
    QTest::newRow("a folder whose name only begins like an install's")
        << entries << uR"(D:\Games\Brennoch2)"_s << QString();
    QTest::newRow("another program's entry alone names the folder")
        << QList<Entry>{{u"Other Game"_s, first}} << first << QString();
}

void tst_InstalledApps::finds_the_entry_of_this_install()
{
    QFETCH(QList<Entry>, entries);
    QFETCH(QString, folder);
    QFETCH(QString, found);
    QCOMPARE(installed_apps::entry_of_install(entries, fs::to_path(folder)), found);
}

void tst_InstalledApps::estimated_size_data()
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

void tst_InstalledApps::estimated_size()
{
    QFETCH(QStringList, files);
    QFETCH(QList<int>, sizes);
    QFETCH(int, kib);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QVERIFY(QDir().mkpath(dir.filePath(u"empty folder"_s)));
    for (qsizetype i = 0; i < files.size(); ++i)
        QVERIFY(write_all(dir.filePath(files[i]), QByteArray(sizes[i], 'x')));
    QCOMPARE(installed_apps::estimated_size_kib(fs::to_path(dir.path())), std::uint32_t(kib));
}

// A link inside the install (a player's shortcut to a screenshots folder, say) is not what the
// install takes up.
void tst_InstalledApps::links_are_not_followed()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QVERIFY(write_all(dir.filePath(u"elsewhere/big.bin"_s), QByteArray(64 * 1024, 'b')));
    QVERIFY(write_all(dir.filePath(u"install/game.exe"_s), QByteArray(2048, 'g')));
    QVERIFY(QFile::link(dir.filePath(u"elsewhere"_s), dir.filePath(u"install/folder link"_s)));
    QVERIFY(
        QFile::link(dir.filePath(u"elsewhere/big.bin"_s), dir.filePath(u"install/file link"_s)));
    QCOMPARE(installed_apps::estimated_size_kib(fs::to_path(dir.filePath(u"install"_s))),
             std::uint32_t(2));
}

QTEST_GUILESS_MAIN(tst_InstalledApps)
#include "tst_installed_apps.moc"
