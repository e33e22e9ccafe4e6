#pragma once

#include <stdexcept>

#include <QString>
#include <QStringList>

namespace updater {

// The update engine's own failure: a failure code the player's message is looked up by, and a
// technical detail for diagnostics only. Its message is the code alone.
class UpdateError : public std::runtime_error {
public:
    explicit UpdateError(const QString &code, const QString &technical_detail = {});
    const QString &code() const noexcept { return code_; }
    const QString &technical_detail() const noexcept { return technical_detail_; }

private:
    QString code_;
    QString technical_detail_;
};

// The failure classes that travel inside the worker thread beside UpdateError and
// std::filesystem::filesystem_error. Each catch site names exactly the classes it handles.

// Name resolution, refused or reset connections, TLS failures, time-outs.
class NetworkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A final HTTP status outside 200 to 299.
class HttpStatusError : public std::runtime_error {
public:
    HttpStatusError(int status, const QString &reason);
    int status() const noexcept { return status_; }

private:
    int status_;
};

// The exchange broke the protocol (a head that is not HTTP, a body cut short, a URL the client
// refuses, a Content-Length that is not a number): no source can be trusted to do better.
class MalformedExchangeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The ZIP reader found that the package is not a valid archive.
class InvalidArchiveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The archive is valid but a member cannot be read: encrypted, an unknown method, or data that
// does not decode.
class UnreadableMemberError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The run was interrupted because the launcher is closing.
class RunCancelled : public std::runtime_error {
public:
    RunCancelled() : std::runtime_error("update run cancelled") {}
};

inline const QStringList &failure_codes()
{
    static const QStringList codes = {
        QStringLiteral("network_unavailable"),        QStringLiteral("manifest_unavailable"),
        QStringLiteral("manifest_invalid"),           QStringLiteral("download_failed"),
        QStringLiteral("package_corrupted"),          QStringLiteral("install_failed"),
        QStringLiteral("update_configuration_error"), QStringLiteral("unexpected_error")};
    return codes;
}

// The catalogue key of what a player can do about a failure: check the connection, fetch the
// files again, free the disk or close the game, or wait. An unknown code gets the general hint.
QString failure_hint(const QString &code);

} // namespace updater
