#include "single_instance_guard.h"

#include <QDir>
#include <QLockFile>

#ifdef Q_OS_WIN
#include "win/win_platform.h"
#endif

SingleInstanceGuard::SingleInstanceGuard(const QString &name)
{
#ifdef Q_OS_WIN
    // The guard gives way whenever it cannot be set up: the launcher then starts.
    try {
        const win_platform::NamedMutex mutex =
            win_platform::create_named_mutex(name.toStdWString());
        _handle = mutex.handle;
        acquired = !mutex.already_exists;
    } catch (...) {
        acquired = true;
    }
#else
    Q_UNUSED(name);
    _lock_file = std::make_unique<QLockFile>(
        QDir::temp().filePath(QStringLiteral("kestrovar_launcher.lock")));
    _lock_file->setStaleLockTime(0);
    acquired = _lock_file->tryLock(0);
#endif
}

SingleInstanceGuard::~SingleInstanceGuard()
{
    release();
}

void SingleInstanceGuard::release()
{
#ifdef Q_OS_WIN
    if (_handle != nullptr)
        win_platform::close_handle(_handle);
    _handle = nullptr;
#else
    if (_lock_file && acquired && _lock_file->isLocked())
        _lock_file->unlock();
#endif
}
