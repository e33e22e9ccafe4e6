#pragma once

#include <QByteArray>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

// Small file and process helpers the tests share.
namespace test_support {

// The whole file, or nothing when it cannot be read.
inline QByteArray read_all(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Writes `bytes` to `path`, creating the folders above it.
inline bool write_all(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
           && file.write(bytes) == bytes.size();
}

// Runs a real tool in `directory`; true when it ends with code 0. Its standard output goes to
// `output` when given; a failure is logged with everything the tool said.
inline bool run(const QString &program, const QStringList &arguments, const QString &directory = {},
                QByteArray *output = nullptr)
{
    QProcess process;
    process.setWorkingDirectory(directory);
    process.start(program, arguments);
    const bool ok = process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit
                    && process.exitCode() == 0;
    const QByteArray out = process.readAllStandardOutput();
    if (output)
        *output = out;
    if (!ok)
        qWarning().noquote() << program << arguments << out << process.readAllStandardError();
    return ok;
}

} // namespace test_support
