#pragma once

#include <exception>
#include <memory>

#include <QByteArray>
#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <QThread>

// Small file and process helpers the tests share.
namespace test_support {

// The whole file, or nothing when it cannot be read.
inline QByteArray read_all(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Bytes that do not compress, as most large game files, the same for the same seed.
inline QByteArray random_bytes(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    for (char &c : bytes)
        c = static_cast<char>(random.bounded(256));
    return bytes;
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

// Starts `program` under strace with `arguments` (strace's, then the program and its own). In a
// sanitizer build the traced process runs without leak detection, which cannot work under
// ptrace and would end the process with its own error; every other check stays on.
inline void start_traced(QProcess &process, const QStringList &arguments)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       asan.isEmpty() ? QStringLiteral("detect_leaks=0")
                                      : asan + QStringLiteral(":detect_leaks=0"));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral("strace"), arguments);
}

// Runs `step` on a thread of its own while this thread's event loop serves the test's servers,
// because the HTTP client blocks the thread it runs on. Rethrows what `step` threw.
template <typename Step> void on_other_thread(Step step)
{
    std::exception_ptr failure;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        try {
            step();
        } catch (...) {
            failure = std::current_exception();
        }
    }));
    thread->start();
    while (!thread->wait(10))
        QCoreApplication::processEvents();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace test_support
