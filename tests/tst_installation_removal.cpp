#include <QDir>
#include <QFile>
#include <QTest>

#include "fs/path_text.h"
#include "published_trees.h"
#include "test_support.h"
#include "updater/install/installation_removal.h"

using namespace Qt::Literals::StringLiterals;
using published_trees::Tree;
using published_trees::tree_of;
using test_support::read_all;
using test_support::write_all;

// The install to remove is a real one: two versions published with the tool and installed by a
// real update run, so the lists and records it leaves are the launcher's own.
class tst_InstallationRemoval : public QObject, private published_trees::Fixture {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void uninstalling_removes_only_what_the_launcher_put_there();
    void a_game_file_the_player_changed_at_its_size_is_kept();
};

void tst_InstallationRemoval::init()
{
    start();
}

// Uninstalling takes the installed version's files, the records and the cache, and leaves the
// player's files: beside the game's own, behind a link, and a game file the player changed.
void tst_InstallationRemoval::uninstalling_removes_only_what_the_launcher_put_there()
{
    QVERIFY(publish({{u"game.exe"_s, "g1"}, {u"data/a.pak"_s, "a"}, {u"data/old.pak"_s, "o"}}));
    QVERIFY(publish({{u"game.exe"_s, "g2"}, {u"data/a.pak"_s, "a"}, {u"maps/m.map"_s, "m"}}));
    const QString install = path(u"install"_s);
    QCOMPARE(run_update(install), u"finished 1 1  2"_s);
    QVERIFY(write_all(install + u"/data/player.cfg"_s, "mine"));
    QVERIFY(write_all(install + u"/saves/slot1.sav"_s, "saved"));
    QVERIFY(write_all(install + u"/maps/m.map"_s, "my map"));
    QVERIFY(write_all(install + u"/.launcher_cache/stale.part"_s, "x"));
    QVERIFY(write_all(install + u"/game/update.ini.tmp"_s, "3"));
    QVERIFY(write_all(install + u"/game/last-update.txt"_s, "update run: version 2, up to date\n"));
    QVERIFY(write_all(path(u"outside/keep.txt"_s), "keep"));
    QVERIFY(QFile::link(path(u"outside"_s), install + u"/maps/linked"_s));
    QVERIFY(updater::remove_installation(fs::to_path(install),
                                         fs::to_path(install + u"/game/update.ini"_s)));
    QCOMPARE(tree_of(install), (Tree{{u"data/player.cfg"_s, "mine"},
                                     {u"saves/slot1.sav"_s, "saved"},
                                     {u"maps/m.map"_s, "my map"},
                                     {u"maps/linked"_s, "-> " + path(u"outside"_s).toUtf8()}}));
    QCOMPARE(QDir(install).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{u"data"_s, u"maps"_s, u"saves"_s}));
    QCOMPARE(read_all(path(u"outside/keep.txt"_s)), QByteArray("keep"));
}

// Offline, only the digest tells a player's edit that keeps the size from the file the list
// recorded: the edited file stays, the one left as shipped goes.
void tst_InstallationRemoval::a_game_file_the_player_changed_at_its_size_is_kept()
{
    QVERIFY(publish({{u"game.exe"_s, "g1"},
                     {u"saves/profile.cfg"_s, "difficulty=easy"},
                     {u"saves/keys.cfg"_s, "jump=space"}}));
    const QString install = path(u"install"_s);
    QCOMPARE(run_update(install), u"finished 1 1  1"_s);
    QVERIFY(write_all(install + u"/saves/profile.cfg"_s, "difficulty=hard"));
    QVERIFY(updater::remove_installation(fs::to_path(install),
                                         fs::to_path(install + u"/game/update.ini"_s)));
    QCOMPARE(tree_of(install), (Tree{{u"saves/profile.cfg"_s, "difficulty=hard"}}));
}

QTEST_GUILESS_MAIN(tst_InstallationRemoval)
#include "tst_installation_removal.moc"
