#include "updater/fetch/source_fetcher.h"

#include <algorithm>
#include <system_error>

#include <QElapsedTimer>
#include <QFile>

#include "fs/drive_room.h"
#include "fs/path_text.h"
#include "updater/fetch/update_sources.h"
#include "updater/formats/file_list.h"
#include "updater/formats/sha256.h"
#include "updater/update_error.h"

namespace updater {
namespace {

using namespace Qt::Literals::StringLiterals;

constexpr qint64 PROGRESS_INTERVAL_MS = 80;

// Content-Length as a decimal integer with optional surrounding white space and sign; a
// missing or empty header means no size was given.
qint64 expected_size(const std::optional<QByteArray> &raw)
{
    if (!raw)
        return 0;
    const QByteArray text = raw->trimmed();
    if (text.isEmpty())
        return 0;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    const bool digits_only =
        std::all_of(text.cbegin() + ((text[0] == '+' || text[0] == '-') ? 1 : 0), text.cend(),
                    [](char c) { return c >= '0' && c <= '9'; });
    if (!ok || !digits_only || text == "+" || text == "-")
        throw MalformedExchangeError("the Content-Length is not a whole number");
    return value;
}

// What made one source fail when the failure is that source's alone, so the next one may serve.
std::optional<QString> source_failure(const std::function<void()> &attempt)
{
    try {
        attempt();
    } catch (const UpdateError &error) {
        return error.code();
    } catch (const NetworkError &error) {
        return QString::fromUtf8(error.what());
    } catch (const HttpStatusError &error) {
        return QString::fromUtf8(error.what());
    } catch (const FileListError &error) {
        return QString::fromUtf8(error.what());
    } catch (const std::filesystem::filesystem_error &error) {
        // The download's own file, named without the player's folders.
        return system_error_text(error.code()) + u" ("_s
               + fs::to_qstring(error.path1().filename().generic_u16string()) + u')';
    }
    return std::nullopt;
}

} // namespace

QString SourceFetcher::first_serving(const QStringList &sources, const QString &name,
                                     FailureCode failure_code, const QString &failure_detail,
                                     const Attempt &attempt)
{
    QStringList collected;
    QStringList told; // the same for support, in English
    for (const QString &base_url : sources) {
        // Resolved names come back in normal form; the base is compared in the same form.
        const QString url = name.isEmpty() ? base_url : resolve_reference(base_url, name);
        if (!name.isEmpty() && !_same_origin(normal_url(base_url), url)) {
            collected.append(u"URL externa bloqueada: "_s + name);
            told.append(url + u": refused, it leaves the update source"_s);
            continue;
        }
        const std::optional<QString> failure = source_failure([&] { attempt(base_url, url); });
        if (!failure)
            return base_url;
        collected.append(url + u": "_s + *failure);
        told.append(collected.last());
    }
    throw UpdateError(failure_code, failure_detail + u'\n' + collected.join(u'\n'), name,
                      told.join(u"; "_s));
}

FetchedBody SourceFetcher::read_bounded(const QString &url, qint64 limit, FailureCode failure_code,
                                        ShortBody short_body)
{
    FetchedBody body;
    client_.get(
        {.url = url,
         .redirect_failure_code = failure_code,
         .short_body = short_body,
         .on_head =
             [&](const ResponseHead &head) {
                 if (!_same_origin(url, head.final_url))
                     throw UpdateError(failure_code, u"Redirecionamento externo bloqueado."_s);
                 if (expected_size(head.content_length) > limit)
                     throw NetworkError("the server announces more than the resource can hold");
                 body.content_type = head.content_type;
                 body.cache_control = head.cache_control;
             },
         .on_data =
             [&](QByteArrayView piece) {
                 if (piece.size() > limit - body.bytes.size())
                     throw NetworkError("the server sends more than the resource can hold");
                 body.bytes += piece;
             }});
    return body;
}

bool SourceFetcher::read_range(const QString &url, qint64 first, qint64 length,
                               const std::function<void(QByteArrayView)> &sink)
{
    // Thrown from the head of a whole answer, to stop it before its body, and once the bytes
    // asked for are all in, to stop an answer that goes on past them.
    struct WholeAnswer {};
    struct RangeComplete {};
    const QByteArray range =
        QByteArray::number(first) + '-' + QByteArray::number(first + length - 1);
    qint64 received = 0;
    try {
        client_.get({.url = url,
                     .redirect_failure_code = FailureCode::DownloadFailed,
                     .short_body = ShortBody::Complete,
                     .own_length = true,
                     .range = range,
                     .on_head =
                         [&](const ResponseHead &head) {
                             if (!_same_origin(url, head.final_url))
                                 throw UpdateError(FailureCode::DownloadFailed,
                                                   u"Redirecionamento externo bloqueado."_s);
                             if (head.status != 206)
                                 throw WholeAnswer();
                             if (!head.content_range
                                 || !head.content_range->trimmed().startsWith(
                                     QByteArray("bytes " + range + '/')))
                                 throw NetworkError(
                                     "the server answered other bytes than those asked for");
                         },
                     .on_data =
                         [&](QByteArrayView piece) {
                             piece = piece.first(std::min<qint64>(piece.size(), length - received));
                             sink(piece);
                             received += piece.size();
                             downloaded_ += piece.size();
                             if (received == length)
                                 throw RangeComplete();
                         }});
    } catch (const WholeAnswer &) {
        return false;
    } catch (const RangeComplete &) {
    }
    if (received != length)
        throw NetworkError("the server sent less than the range asked for");
    return true;
}

Sha256Digest SourceFetcher::download(const QString &url, const std::filesystem::path &destination,
                                     std::optional<qint64> limit,
                                     const std::function<void(const TransferProgress &)> &progress,
                                     const std::function<void(qint64)> &written)
{
    QFile file(fs::to_qstring(destination));
    // Each piece goes to the system as it comes: what others reading along are told is written
    // is in the file, and a write that fails keeps the system's error (a full drive says so).
    const QIODevice::OpenMode mode =
        QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered;
    Sha256OnThread digest;
    QElapsedTimer clock;
    TransferProgress transfer;
    qint64 last_report = -1;
    const auto report = [&] {
        transfer.seconds = std::max(static_cast<double>(clock.nsecsElapsed()) / 1e9, 0.001);
        progress(transfer);
    };
    try {
        client_.get({.url = url,
                     .redirect_failure_code = FailureCode::DownloadFailed,
                     .short_body = ShortBody::Complete,
                     .own_length = true,
                     .on_head =
                         [&](const ResponseHead &head) {
                             if (!_same_origin(url, head.final_url))
                                 throw UpdateError(FailureCode::DownloadFailed,
                                                   u"Redirecionamento externo bloqueado."_s);
                             qint64 size = expected_size(head.content_length);
                             // A source that announces more than the package can hold is not
                             // serving it.
                             if (limit && size > *limit) {
                                 throw NetworkError("the server announces " + std::to_string(size)
                                                    + " bytes for a package of "
                                                    + std::to_string(*limit));
                             }
                             if (limit && size <= 0)
                                 size = *limit;
                             transfer.expected = size;
                             clock.start();
                             if (!file.open(mode))
                                 throw std::filesystem::filesystem_error(
                                     file.errorString().toStdString(), destination,
                                     std::make_error_code(std::errc::io_error));
                         },
                     .on_data =
                         [&](QByteArrayView piece) {
                             if (limit && piece.size() > *limit - transfer.received) {
                                 throw NetworkError("the server sends more than the package's "
                                                    + std::to_string(*limit) + " bytes");
                             }
                             fs::write_through(file, piece, destination);
                             digest.update(piece);
                             transfer.received += piece.size();
                             downloaded_ += piece.size();
                             if (written)
                                 written(transfer.received);
                             const qint64 now = clock.elapsed();
                             if (last_report < 0 || now - last_report >= PROGRESS_INTERVAL_MS) {
                                 last_report = now;
                                 report();
                             }
                         }});
        file.close();
    } catch (...) {
        file.close();
        std::error_code ignored;
        std::filesystem::remove(destination, ignored);
        throw;
    }
    return digest.digest();
}

} // namespace updater
