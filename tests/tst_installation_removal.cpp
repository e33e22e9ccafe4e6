#include <QDir>
#include <QFile>
#include <QTest>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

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
    void the_launchers_own_files_are_left_to_the_uninstaller();
    void a_file_left_keeps_the_records_so_removing_again_finishes();
};

namespace {

// The folder `folder`, whose entries cannot be removed while this lives: read-only and, for a
// test run as root, without the capability that passes over a folder's permissions. A file in it
// stands for one another program holds open on Windows: neither can be removed.
class UnremovableEntries {
public:
    explicit UnremovableEntries(const QString &folder) : folder_(folder)
    {
        QFile::setPermissions(folder_, QFile::ReadOwner | QFile::ExeOwner);
        if (::syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[CAP_TO_INDEX(CAP_DAC_OVERRIDE)].effective &= ~CAP_TO_MASK(CAP_DAC_OVERRIDE);
        lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~UnremovableEntries()
    {
        if (lowered_)
            ::syscall(SYS_capset, &header_, saved_);
        QFile::setPermissions(folder_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    UnremovableEntries(const UnremovableEntries &) = delete;
    UnremovableEntries &operator=(const UnremovableEntries &) = delete;

private:
    QString folder_;
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2] = {};
    bool lowered_ = false;
};

QStringList entries_of(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                  | QDir::NoDotAndDotDot);
}

} // namespace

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
    QCOMPARE(updater::remove_installation(fs::to_path(install),
                                          fs::to_path(install + u"/game/update.ini"_s)),
             QStringList());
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
    QCOMPARE(updater::remove_installation(fs::to_path(install),
                                          fs::to_path(install + u"/game/update.ini"_s)),
             QStringList());
    QCOMPARE(tree_of(install), (Tree{{u"saves/profile.cfg"_s, "difficulty=hard"}}));
}

// Regression: a version that shipped the launcher's executable made the uninstall count it as a
// game file, move the running launcher aside where nothing removed it, and leave the uninstaller
// no launcher to remove. The launcher's files, their aside copies and the journal naming them are
// the uninstaller's; a game file's aside copy goes.
void tst_InstallationRemoval::the_launchers_own_files_are_left_to_the_uninstaller()
{
    QVERIFY(publish({{u"game.exe"_s, "g1"}, {u"brennoch-launcher"_s, "launcher 1"}}));
    QVERIFY(publish(
        {{u"game.exe"_s, "g1"}, {u"brennoch-launcher"_s, "launcher 2"}, {u"data/a.pak"_s, "a"}}));
    const QString install = path(u"install"_s);
    QCOMPARE(run_update(install), u"finished 1 1  2"_s);
    // What an update that replaced the running launcher and a game file in use left aside.
    QVERIFY(write_all(install + u"/brennoch-launcher.1f2e.launcher_old"_s, "launcher 1"));
    QVERIFY(write_all(install + u"/data/a.pak.3c4d.launcher_old"_s, "a before"));
    QVERIFY(write_all(install + u"/.launcher_aside"_s,
                      "brennoch-launcher.1f2e.launcher_old\ndata/a.pak.3c4d.launcher_old\n"));
    QCOMPARE(updater::remove_installation(fs::to_path(install),
                                          fs::to_path(install + u"/game/update.ini"_s)),
             QStringList());
    QCOMPARE(entries_of(install), (QStringList{u".launcher_aside"_s, u"brennoch-launcher"_s,
                                               u"brennoch-launcher.1f2e.launcher_old"_s}));
    QCOMPARE(read_all(install + u"/brennoch-launcher"_s), QByteArray("launcher 2"));
    QCOMPARE(read_all(install + u"/.launcher_aside"_s),
             QByteArray("brennoch-launcher.1f2e.launcher_old\n"));
}

// Regression: a file another program held stopped the removal there, the records went all the
// same, and the next uninstall, with the file free, found no list and left every game file after
// it. The files after it go at once; the records stay until every listed file is gone.
void tst_InstallationRemoval::a_file_left_keeps_the_records_so_removing_again_finishes()
{
    QVERIFY(publish({{u"game.exe"_s, "g1"},
                     {u"game/data/a.pak"_s, "a"},
                     {u"game/maps/world.map"_s, "world"},
                     {u"game/music/theme.ogg"_s, "theme"},
                     {u"readme.txt"_s, "read me"}}));
    const QString install = path(u"install"_s);
    QCOMPARE(run_update(install), u"finished 1 1  1"_s);
    QVERIFY(write_all(install + u"/saves/slot1.sav"_s, "saved"));
    const auto remove = [&] {
        return updater::remove_installation(fs::to_path(install),
                                            fs::to_path(install + u"/game/update.ini"_s));
    };
    {
        const UnremovableEntries held(install + u"/game/maps"_s);
        QCOMPARE(remove(), QStringList{u"game/maps/world.map"_s});
    }
    QCOMPARE(tree_of(install),
             (Tree{{u"game/maps/world.map"_s, "world"}, {u"saves/slot1.sav"_s, "saved"}}));
    QCOMPARE(entries_of(install + u"/game"_s),
             (QStringList{u"maps"_s, u"update.files"_s, u"update.ini"_s}));
    // The program lets go: removing again finishes, and only the player's files are left.
    QCOMPARE(remove(), QStringList());
    QCOMPARE(tree_of(install), (Tree{{u"saves/slot1.sav"_s, "saved"}}));
    QCOMPARE(entries_of(install), QStringList{u"saves"_s});
}

QTEST_GUILESS_MAIN(tst_InstallationRemoval)
#include "tst_installation_removal.moc"
