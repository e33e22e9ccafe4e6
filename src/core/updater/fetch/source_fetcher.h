#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "updater/fetch/http_client.h"
#include "updater/formats/sha256.h"

namespace updater {

// "Updates.xml", "version.txt" and the publication statement are small; anything larger is not
// what the launcher asked for.
inline constexpr qint64 INDEX_FILE_LIMIT = 16 * 1024 * 1024;
// A file list names every file of a version: 50,000 files take about 5 MiB.
inline constexpr qint64 FILE_LIST_LIMIT = 256 * 1024 * 1024;

// A small resource, whole.
struct FetchedBody {
    QByteArray bytes;
    std::optional<QString> content_type;
    std::optional<QByteArray> cache_control;
};

// How far one download has come; told at most every few dozen milliseconds.
struct TransferProgress {
    qint64 received = 0;
    qint64 expected = 0; // as announced, else the size the caller gave, else 0
    double seconds = 0;  // since the answer's head came
};

// Everything a run fetches, from one source after another until one serves: the index files,
// the file lists and the packages alike. Every read is bounded and kept to its source's origin.
class SourceFetcher {
public:
    explicit SourceFetcher(HttpClient &client) : client_(client) {}

    // One source's try: `url` is the resource resolved against `base_url` (the base itself when
    // no resource is named). Throwing fails this source.
    using Attempt = std::function<void(const QString &base_url, const QString &url)>;

    // Runs `attempt` for each of `sources` in turn until one ends without a failure of that
    // source's own (UpdateError, NetworkError, HttpStatusError, FileListError, a file-system
    // failure); a `name` that resolves outside a source's origin fails that source untried.
    // Returns the source that served. When none did, throws UpdateError(`failure_code`,
    // `failure_detail` and each source's failure). Anything else (RunCancelled,
    // MalformedExchangeError) leaves at once.
    QString first_serving(const QStringList &sources, const QString &name, FailureCode failure_code,
                          const QString &failure_detail, const Attempt &attempt);

    // `url` whole, never more than `limit` bytes; a hop to another origin fails with
    // `failure_code`.
    FetchedBody read_bounded(const QString &url, qint64 limit, FailureCode failure_code,
                             ShortBody short_body);

    // Hands `sink` bytes `first` to `first + length` (exclusive) of `url` as they arrive, counted
    // as downloaded; false when the server answers with the whole resource instead, which is
    // left unread. An answer is cut off once it has brought the bytes asked for. Throws as
    // read_bounded, and NetworkError for an answer that is not the bytes asked for or ends before
    // them.
    bool read_range(const QString &url, qint64 first, qint64 length,
                    const std::function<void(QByteArrayView)> &sink);

    // Streams `url` into `destination`, never more than `limit` bytes when there is one, and
    // returns the SHA-256 of what it wrote. A failed transfer removes what it wrote. Failures of
    // the file throw std::filesystem::filesystem_error. `written`, when given, is told after each
    // piece how many bytes the file holds, readable through another descriptor.
    Sha256Digest download(const QString &url, const std::filesystem::path &destination,
                          std::optional<qint64> limit,
                          const std::function<void(const TransferProgress &)> &progress,
                          const std::function<void(qint64)> &written = {});

    // Every body byte `download` has received, of failed attempts too.
    qint64 downloaded_bytes() const { return downloaded_; }

private:
    HttpClient &client_;
    qint64 downloaded_ = 0;
};

} // namespace updater
