#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "fs/path_text.h"
#include "running_program.h"
#include "stand_in_game.h"

using namespace Qt::Literals::StringLiterals;

class tst_RunningProgram : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void finds_the_game_of_this_install_data();
    void finds_the_game_of_this_install();
    void a_game_replaced_while_it_runs_still_runs();
    void every_copy_is_found();
};

void tst_RunningProgram::finds_the_game_of_this_install_data()
{
    // Where a stand-in game runs from (none: nothing runs), and the install whose game is asked
    // for, both below the test's folder; with `through_link`, the install is asked for through a
    // link to its folder.
    QTest::addColumn<QString>("running_from");
    QTest::addColumn<QString>("install");
    QTest::addColumn<bool>("through_link");
    QTest::addColumn<bool>("found");
    QTest::newRow("the install's own game") << u"Brennoch"_s << u"Brennoch"_s << false << true;
    QTest::newRow("nothing running") << QString() << u"Brennoch"_s << false << false;
    QTest::newRow("a game of the same name in another folder")
        << u"Other Game"_s << u"Brennoch"_s << false << false;
    QTest::newRow("a folder whose name begins with the install's")
        << u"Brennoch2"_s << u"Brennoch"_s << false << false;
    QTest::newRow("spaces and non-ASCII in the path")
        << u"Jogos São Paulo/布伦诺赫 游戏"_s << u"Jogos São Paulo/布伦诺赫 游戏"_s << false
        << true;
    QTest::newRow("the install reached through a link")
        << u"Brennoch"_s << u"Brennoch"_s << true << true;
}

void tst_RunningProgram::finds_the_game_of_this_install()
{
    QFETCH(QString, running_from);
    QFETCH(QString, install);
    QFETCH(bool, through_link);
    QFETCH(bool, found);
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString game = dir.filePath(install + u"/game.exe"_s);
    QVERIFY(QDir().mkpath(QFileInfo(game).absolutePath()));
    QVERIFY(QFile::copy(QStringLiteral(FAKE_GAME), game));

    std::unique_ptr<StandInGame> running;
    if (!running_from.isEmpty()) {
        running = std::make_unique<StandInGame>(QStringLiteral(FAKE_GAME),
                                                dir.filePath(running_from + u"/game.exe"_s));
        QVERIFY(running->started());
    }
    QString asked = game;
    if (through_link) {
        QVERIFY(QFile::link(QFileInfo(game).absolutePath(), dir.filePath(u"link"_s)));
        asked = dir.filePath(u"link/game.exe"_s);
    }

    const std::vector<long long> copies = running_program::running_copies(fs::to_path(asked));
    QCOMPARE(running_program::is_running(fs::to_path(asked)), found);
    if (found) {
        QCOMPARE(copies.size(), std::size_t(1));
        QCOMPARE(copies.front(), running->id());
    } else {
        QVERIFY(copies.empty());
    }
}

// An update renames the new program over the one that runs; the old one goes on running from
// the install until the player closes it.
void tst_RunningProgram::a_game_replaced_while_it_runs_still_runs()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString game = dir.filePath(u"game.exe"_s);
    StandInGame running(QStringLiteral(FAKE_GAME), game);
    QVERIFY(running.started());
    QVERIFY(QFile::copy(QStringLiteral(FAKE_GAME), dir.filePath(u"new.exe"_s)));
    QVERIFY(QFile::remove(game));
    QVERIFY(QFile::rename(dir.filePath(u"new.exe"_s), game));

    QVERIFY(running_program::is_running(fs::to_path(game)));
    running.stop();
    QVERIFY(!running_program::is_running(fs::to_path(game)));
}

void tst_RunningProgram::every_copy_is_found()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString game = dir.filePath(u"game.exe"_s);
    StandInGame first(QStringLiteral(FAKE_GAME), game);
    QVERIFY(first.started());
    StandInGame second(QStringLiteral(FAKE_GAME), game);
    QVERIFY(second.started());

    std::vector<long long> copies = running_program::running_copies(fs::to_path(game));
    std::sort(copies.begin(), copies.end());
    std::vector<long long> started{first.id(), second.id()};
    std::sort(started.begin(), started.end());
    QCOMPARE(copies, started);
}

QTEST_GUILESS_MAIN(tst_RunningProgram)
#include "tst_running_program.moc"
