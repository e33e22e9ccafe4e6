#pragma once

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <QString>
#include <QStringList>

namespace updater {

// What an update run failed of. Inside the engine a failure is one of these; its text
// (failure_code_text) is what the worker's signals carry and the player's message is looked up by.
enum class FailureCode {
    NetworkUnavailable,
    ManifestUnavailable,
    ManifestInvalid,
    DownloadFailed,
    PackageCorrupted,
    InstallFailed,
    UpdateConfigurationError,
    UnexpectedError,
};

// "network_unavailable", "manifest_unavailable", ... as the catalogue keys them.
QString failure_code_text(FailureCode code);

// The update engine's own failure: a failure code the player's message is looked up by, a
// technical detail for diagnostics only, and what support is told of it: the file it concerns
// and the system's error, both in English and free of the player's folders. Its message is the
// code's text alone.
class UpdateError : public std::runtime_error {
public:
    // `file`: a name on the update server ("game-3.zip", "Updates.xml") or a path relative to the
    // install root ("game/update.ini"), empty when the failure concerns none; `system_error`: the
    // system's or the server's own account of it in English, empty when there is none.
    explicit UpdateError(FailureCode failure, const QString &technical_detail = {},
                         const QString &file = {}, const QString &system_error = {});
    FailureCode failure() const noexcept { return failure_; }
    // The failure code's text.
    QString code() const { return failure_code_text(failure_); }
    const QString &technical_detail() const noexcept { return technical_detail_; }
    const QString &file() const noexcept { return file_; }
    const QString &system_error() const noexcept { return system_error_; }

private:
    FailureCode failure_;
    QString technical_detail_;
    QString file_;
    QString system_error_;
};

// The system's description of `error` in English whatever the player's language, with its
// number: "Is a directory (error 21)".
QString system_error_text(const std::error_code &error);

// `path` as support may read it: relative to `install_root` when it lies below it, else its file
// name alone, so that no folder of the player's shows.
QString path_for_support(const std::filesystem::path &path,
                         const std::filesystem::path &install_root);

// The failure `code` of a file-system failure below `install_root`: the first path it names and
// the system's error, with `technical_detail` for diagnostics.
UpdateError file_system_failure(FailureCode code, const QString &technical_detail,
                                const std::filesystem::filesystem_error &error,
                                const std::filesystem::path &install_root);

// Our English phrase for an HTTP status: the standard one where the status has one, else its
// class ("Client Error").
QString http_status_phrase(int status);

// The failure classes that travel inside the worker thread beside UpdateError and
// std::filesystem::filesystem_error. Each catch site names exactly the classes it handles.

// Name resolution, refused or reset connections, TLS failures, time-outs.
class NetworkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A final HTTP status outside 200 to 299. Its text is the number and our own phrase for it
// ("404 Not Found"), never the reason the server wrote: that is unsigned text, and the text goes
// into what support reads.
class HttpStatusError : public std::runtime_error {
public:
    explicit HttpStatusError(int status);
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

// A file of the install that another program (an editor, a virus scan) keeps open, so that it
// can be neither replaced nor moved aside. A file-system failure like any other ("install_failed"),
// which also names the file, so the player can be told which program to close.
class FileHeldError : public std::filesystem::filesystem_error {
public:
    FileHeldError(const std::filesystem::path &held, std::error_code code)
        : std::filesystem::filesystem_error("the file is held open by another program", held, code)
    {
    }
};

// A file or folder of an extraction that cannot be made or written: the system's failure (a full
// disk, say), never the archive's.
class DestinationError : public std::filesystem::filesystem_error {
public:
    using std::filesystem::filesystem_error::filesystem_error;
};

// The run was interrupted because the launcher is closing.
class RunCancelled : public std::runtime_error {
public:
    RunCancelled() : std::runtime_error("update run cancelled") {}
};

// The text of every failure code.
const QStringList &failure_codes();

// The catalogue key of what a player can do about a failure: check the connection, fetch the
// files again, free the disk or close the game, or wait. An unknown code gets the general hint.
QString failure_hint(const QString &code);

} // namespace updater
