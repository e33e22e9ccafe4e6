#include <QTest>

#include "fs/path_text.h"
#include "installed_apps.h"
#include "launcher_config.h"

using namespace Qt::Literals::StringLiterals;
using installed_apps::Entry;

Q_DECLARE_METATYPE(QList<Entry>)

// Whether an uninstall leaves the settings that every install of the game shares: the entries
// are what Installed apps holds while the uninstaller runs, its own entry among them.
class tst_InstalledApps : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void knows_the_installers_entry_names_data();
    void knows_the_installers_entry_names();
    void another_install_keeps_the_shared_settings_data();
    void another_install_keeps_the_shared_settings();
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
    QTest::addColumn<QList<Entry>>("entries");
    QTest::addColumn<QString>("install_root");
    QTest::addColumn<bool>("other");
    const QString root = u"C:/Users/ilse/AppData/Local/Programs/Brennoch"_s;
    QTest::newRow("nothing registered") << QList<Entry>() << root << false;
    QTest::newRow("only this install")
        << QList<Entry>{{key(), uR"(C:\Users\ilse\AppData\Local\Programs\Brennoch)"_s}} << root
        << false;
    QTest::newRow("this install with a trailing backslash and other letter case")
        << QList<Entry>{{key(), uR"(c:\users\ILSE\AppData\Local\Programs\Brennoch\)"_s}} << root
        << false;
    QTest::newRow("a second install in another folder")
        << QList<Entry>{{key(), uR"(C:\Users\ilse\AppData\Local\Programs\Brennoch)"_s},
                        {key(u" (2)"_s), uR"(D:\Games\Brennoch)"_s}}
        << root << true;
    QTest::newRow("this is the second install and the first remains")
        << QList<Entry>{{key(), uR"(C:\Users\ilse\AppData\Local\Programs\Brennoch)"_s},
                        {key(u" (2)"_s), uR"(D:\Games\Brennoch)"_s}}
        << u"D:/Games/Brennoch"_s << true;
    QTest::newRow("a folder whose name only begins like this one's")
        << QList<Entry>{{key(u" (2)"_s), uR"(C:\Users\ilse\AppData\Local\Programs\Brennoch2)"_s}}
        << root << true;
    QTest::newRow("another game's entry")
        << QList<Entry>{{u"Other Game"_s, uR"(D:\Games\Other)"_s}} << root << false;
    QTest::newRow("an entry with no folder")
        << QList<Entry>{{key(u" (2)"_s), QString()}} << root << false;
}

void tst_InstalledApps::another_install_keeps_the_shared_settings()
{
    QFETCH(QList<Entry>, entries);
    QFETCH(QString, install_root);
    QFETCH(bool, other);
    QCOMPARE(installed_apps::other_install_registered(entries, fs::to_path(install_root)), other);
}

QTEST_GUILESS_MAIN(tst_InstalledApps)
#include "tst_installed_apps.moc"
