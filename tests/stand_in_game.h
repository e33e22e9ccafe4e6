#pragma once

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QTest>

// The stand-in game (fake_game) started as a player would have started it, from `program` in its
// own folder, and kept up until stop() or the end of the scope: while its folder holds
// "keep_running" it does not end.
class StandInGame {
public:
    // Copies the stand-in from `stand_in` to `program` unless a file is there already.
    StandInGame(const QString &stand_in, const QString &program)
        : folder_(QFileInfo(program).absolutePath())
    {
        QDir().mkpath(folder_);
        if (!QFileInfo::exists(program)) {
            QFile::copy(stand_in, program);
            QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        QFile keep(keep_file());
        keep.open(QIODevice::WriteOnly);
        QFile::remove(record_file());
        process_.setProgram(program);
        process_.setWorkingDirectory(folder_);
        process_.start();
    }
    ~StandInGame() { stop(); }
    StandInGame(const StandInGame &) = delete;
    StandInGame &operator=(const StandInGame &) = delete;

    // Whether it started and is up (it has written its record), waiting for it a while.
    bool started()
    {
        if (!process_.waitForStarted(30000))
            return false;
        const QDeadlineTimer deadline(30000);
        while (!QFileInfo::exists(record_file()) && process_.state() == QProcess::Running
               && !deadline.hasExpired())
            QTest::qWait(20);
        return QFileInfo::exists(record_file()) && process_.state() == QProcess::Running;
    }

    long long id() const { return process_.processId(); }

    // Lets it end, and waits until it has.
    void stop()
    {
        QFile::remove(keep_file());
        if (process_.state() != QProcess::NotRunning && !process_.waitForFinished(30000))
            process_.kill();
        process_.waitForFinished(30000);
    }

    // Lets it end without waiting.
    void let_end() { QFile::remove(keep_file()); }

private:
    QString keep_file() const { return folder_ + u"/keep_running"; }
    QString record_file() const { return folder_ + u"/launch_record.txt"; }

    QString folder_;
    QProcess process_;
};
