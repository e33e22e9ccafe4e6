#pragma once

#include <memory>

#include <QString>

class QLockFile;

// Keeps a second copy of the launcher from running beside the first: a named kernel mutex on
// Windows, the lock file "kestrovar_launcher.lock" in the temporary directory elsewhere.
class SingleInstanceGuard {
public:
    // `name` is the mutex name on Windows and unused elsewhere. Never fails.
    explicit SingleInstanceGuard(const QString &name);
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard &) = delete;
    SingleInstanceGuard &operator=(const SingleInstanceGuard &) = delete;

    // Never fails; harmless when called again.
    void release();

    bool acquired = true;

private:
    void *_handle = nullptr;
    std::unique_ptr<QLockFile> _lock_file;
};
