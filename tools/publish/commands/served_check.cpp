#include "commands/served_check.h"

#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "commands/check.h"
#include "commands/leftovers.h"
#include "commands/output.h"
#include "fs/path_text.h"
#include "launcher_config.h"
#include "update_directory.h"
#include "updater/fetch/http_client.h"
#include "updater/fetch/source_fetcher.h"
#include "updater/fetch/update_sources.h"
#include "updater/formats/publication.h"
#include "updater/formats/sha256.h"
#include "updater/update_error.h"

namespace publish::commands {
namespace {

using namespace Qt::Literals::StringLiterals;

// Longest an index file may be kept without asking the origin: a launcher rides out a stale
// index for about a minute.
constexpr qint64 INDEX_LIFETIME_LIMIT_SECONDS = 60;
// What a named file should at least be kept for; they never change under their names.
constexpr qint64 IMMUTABLE_LIFETIME_SECONDS = 7LL * 24 * 60 * 60;

// The lifetime a Cache-Control value grants shared caches, in seconds; none when it sets none.
// no-cache and no-store grant none at all.
std::optional<qint64> shared_lifetime(const QByteArray &value)
{
    std::optional<qint64> max_age;
    std::optional<qint64> s_maxage;
    for (const QByteArray &raw : value.split(',')) {
        const QByteArray directive = raw.trimmed().toLower();
        if (directive == "no-cache" || directive == "no-store" || directive.startsWith("no-cache="))
            return 0;
        const auto number = [&](const char *prefix) -> std::optional<qint64> {
            if (!directive.startsWith(prefix))
                return std::nullopt;
            bool ok = false;
            const qint64 seconds = directive.mid(qsizetype(qstrlen(prefix))).toLongLong(&ok);
            return ok ? std::optional(seconds) : std::nullopt;
        };
        if (const auto seconds = number("max-age="))
            max_age = seconds;
        if (const auto seconds = number("s-maxage="))
            s_maxage = seconds;
    }
    return s_maxage ? s_maxage : max_age;
}

bool says_immutable(const QByteArray &value)
{
    for (const QByteArray &raw : value.split(','))
        if (raw.trimmed().toLower() == "immutable")
            return true;
    return false;
}

// What a request for the first byte of a named file brought back.
struct Probe {
    std::optional<qint64> size;
    std::optional<QByteArray> cache_control;
    bool ranges = false;
};

// Asks for the first byte: a 206 tells the size in its Content-Range and that ranges are served;
// a 200 tells it in its Content-Length and is not read.
Probe probe(updater::HttpClient &client, const QString &url)
{
    struct Enough {};
    Probe found;
    try {
        client.get(
            {.url = url,
             .redirect_failure_code = updater::FailureCode::DownloadFailed,
             .short_body = updater::ShortBody::Complete,
             .own_length = true,
             .range = "0-0",
             .on_head =
                 [&](const updater::ResponseHead &head) {
                     found.cache_control = head.cache_control;
                     static const QRegularExpression total(u"^bytes 0-0/(\\d+)$"_s);
                     const QRegularExpressionMatch match =
                         head.content_range
                             ? total.match(QString::fromLatin1(head.content_range->trimmed()))
                             : QRegularExpressionMatch();
                     if (head.status == 206 && match.hasMatch()) {
                         found.ranges = true;
                         found.size = match.captured(1).toLongLong();
                     } else if (head.status == 200 && head.content_length) {
                         bool ok = false;
                         const qint64 length = head.content_length->trimmed().toLongLong(&ok);
                         if (ok)
                             found.size = length;
                     }
                     throw Enough();
                 },
             .on_data = [](QByteArrayView) {}});
    } catch (const Enough &) {
    }
    return found;
}

// The digest of `url`'s whole body, never more than `limit` bytes.
updater::Sha256Digest served_digest(updater::HttpClient &client, const QString &url, qint64 limit)
{
    updater::Sha256 digest;
    qint64 received = 0;
    client.get({.url = url,
                .redirect_failure_code = updater::FailureCode::DownloadFailed,
                .short_body = updater::ShortBody::Complete,
                .own_length = true,
                .on_head = [](const updater::ResponseHead &) {},
                .on_data =
                    [&](QByteArrayView piece) {
                        received += piece.size();
                        if (received > limit)
                            throw updater::NetworkError(
                                "the server sends more than the index names");
                        digest.update(piece);
                    }});
    return digest.digest();
}

QString text_of(const std::optional<QByteArray> &value)
{
    return value ? QString::fromLatin1(*value) : QString();
}

} // namespace

bool is_served_url(const QString &text)
{
    return text.startsWith(u"http://"_s, Qt::CaseInsensitive)
           || text.startsWith(u"https://"_s, Qt::CaseInsensitive);
}

int check_folder_or_url(const Arguments &arguments)
{
    if (arguments.positional.size() == 1 && is_served_url(arguments.positional[0]))
        return check_served(arguments);
    return check(arguments);
}

int check_served(const Arguments &arguments)
{
    for (const QString &local : {u"simulate"_s, u"sign"_s, u"public-key"_s})
        if (arguments.options.contains(local))
            throw std::runtime_error(
                QString(u"--"_s + local + u" checks a local folder: give check its path"_s)
                    .toStdString());
    QString base = arguments.positional[0];
    if (!base.endsWith(u'/'))
        base += u'/';
    const bool full = arguments.flags.contains(u"full"_s);
    updater::HttpClient client(std::chrono::seconds(launcher_config::REQUEST_TIMEOUT_SECONDS));
    updater::SourceFetcher fetcher(client);
    int problems = 0;
    const auto report = [&](const QString &line, const QString &path) {
        std::fputs(qPrintable(u"problem: "_s + line + u'\n'), stdout);
        json_append(u"problems"_s, QJsonObject{{u"message"_s, line}, {u"path"_s, path}});
        ++problems;
    };
    const auto warn = [](const QString &line) { print(u"warning: "_s + line); };
    json_set(u"url"_s, base);

    // The index files, read as a launcher reads them.
    const QString statement_name = QString::fromLatin1(updater::PUBLICATION_FILE);
    QHash<QString, QByteArray> index;
    QJsonObject index_caching;
    for (const QString &name : {u"Updates.xml"_s, u"version.txt"_s, statement_name}) {
        const QString url = updater::resolve_reference(base, name);
        try {
            const updater::FetchedBody body = fetcher.read_bounded(
                url, updater::INDEX_FILE_LIMIT, updater::FailureCode::ManifestUnavailable,
                updater::ShortBody::Malformed);
            index.insert(name, body.bytes);
            index_caching.insert(name, text_of(body.cache_control));
            print(u"%1: %2 bytes, Cache-Control: %3"_s.arg(name)
                      .arg(body.bytes.size())
                      .arg(body.cache_control ? text_of(body.cache_control) : u"none"_s));
            const std::optional<qint64> lifetime =
                body.cache_control ? shared_lifetime(*body.cache_control) : std::nullopt;
            if (!body.cache_control)
                warn(u"%1 is served without Cache-Control, so a cache may keep it as long as its "
                     "heuristics say; serve it with \"Cache-Control: no-cache\""_s.arg(name));
            else if (!lifetime || *lifetime > INDEX_LIFETIME_LIMIT_SECONDS
                     || says_immutable(*body.cache_control))
                report(u"%1 is served with \"Cache-Control: %2\": a cache may keep it past a "
                       "publish and hold players at an index that no longer matches; serve it "
                       "with \"Cache-Control: no-cache\""_s.arg(name, text_of(body.cache_control)),
                       name);
        } catch (const updater::HttpStatusError &error) {
            if (name == statement_name && error.status() == 404)
                continue; // an unsigned folder
            report(u"%1 cannot be fetched: %2"_s.arg(url, QString::fromUtf8(error.what())), name);
        } catch (const std::exception &error) {
            report(u"%1 cannot be fetched: %2"_s.arg(url, QString::fromUtf8(error.what())), name);
        }
    }
    json_set(u"index_cache_control"_s, index_caching);
    if (!index.contains(u"Updates.xml"_s) || !index.contains(u"version.txt"_s)) {
        json_set(u"problem_count"_s, problems);
        return 1;
    }

    if (index.contains(statement_name)) {
        try {
            const updater::Publication publication =
                updater::parse_publication(index[statement_name]);
            bool covers = true;
            const auto covered = [&](const QString &name, const updater::Sha256Digest &named) {
                if (updater::Sha256Digest::of(index[name]) == named)
                    return;
                covers = false;
                report(u"%1 does not cover the %2 served beside it: a cache in front still "
                       "holds another copy of one of them, or an upload is under way. Launchers "
                       "wait about a minute for it, then give up"_s.arg(statement_name, name),
                       name);
            };
            covered(u"Updates.xml"_s, publication.updates_sha256);
            covered(u"version.txt"_s, publication.version_sha256);
            json_set(u"statement_covers_index"_s, covers);
            if (covers) {
                print(u"%1 covers the Updates.xml and version.txt served beside it"_s.arg(
                    statement_name));
                // Its own key proves the signature whole; which keys launchers trust is the
                // build's.
                updater::verify_publication(index[statement_name], {publication.key},
                                            index[u"Updates.xml"_s], index[u"version.txt"_s],
                                            QDateTime::currentDateTimeUtc());
                json_set(u"signed_by"_s, QString::fromLatin1(publication.key.toBase64()));
            }
        } catch (const updater::PublicationError &error) {
            report(statement_name + u": "_s + QString::fromUtf8(error.what()), statement_name);
        }
    }

    // The launcher's parse of what was served.
    QTemporaryDir scratch;
    if (!scratch.isValid())
        throw std::runtime_error("cannot create a scratch directory");
    for (auto it = index.cbegin(); it != index.cend(); ++it) {
        QFile file(QDir(scratch.path()).filePath(it.key()));
        if (!file.open(QIODevice::WriteOnly) || file.write(*it) != it->size())
            throw std::runtime_error("cannot write a scratch copy of " + it.key().toStdString());
    }
    UpdateIndex parsed;
    try {
        parsed = read_index(fs::to_path(scratch.path()));
    } catch (const std::exception &error) {
        report(u"Updates.xml as served: "_s + QString::fromUtf8(error.what()), u"Updates.xml"_s);
        json_set(u"problem_count"_s, problems);
        return 1;
    }
    const int highest = parsed.entries.isEmpty() ? 0 : parsed.entries.last().version;
    if (parsed.latest && *parsed.latest > highest)
        report(u"version.txt names %1, which the Updates.xml served beside it lacks"_s.arg(
                   *parsed.latest),
               u"version.txt"_s);

    // Every named file: there, of its size (and digest), and how caches and ranges treat it.
    QMap<NamedKind, QString> caching_of_kind;
    bool ranges_everywhere = true;
    int present = 0;
    for (const NamedFile &file : named_files(parsed.entries)) {
        const QString url = updater::resolve_reference(base, file.filename);
        const QString label =
            u"%1 (%2 of version %3)"_s.arg(file.filename, kind_name(file.kind)).arg(file.version);
        QJsonObject row{{u"path"_s, file.filename}, {u"kind"_s, kind_name(file.kind)}};
        try {
            if (!updater::_same_origin(updater::normal_url(base), url))
                throw std::runtime_error("it lies outside the folder's origin");
            const Probe found = probe(client, url);
            row.insert(u"served_size"_s, found.size ? QJsonValue(*found.size) : QJsonValue());
            row.insert(u"ranges"_s, found.ranges);
            row.insert(u"cache_control"_s, text_of(found.cache_control));
            ranges_everywhere = ranges_everywhere && found.ranges;
            if (!caching_of_kind.contains(file.kind))
                caching_of_kind.insert(file.kind, text_of(found.cache_control));
            if (file.size && found.size && *found.size != *file.size) {
                report(u"%1 is served with %2 bytes, the index names %3"_s.arg(label)
                           .arg(*found.size)
                           .arg(*file.size),
                       file.filename);
            } else if (!found.size) {
                report(label + u" is served without a length"_s, file.filename);
            } else if (full && file.sha256) {
                const updater::Sha256Digest served = served_digest(
                    client, url, file.size.value_or(std::numeric_limits<qint64>::max()));
                row.insert(u"digest_matches"_s, served == *file.sha256);
                if (served != *file.sha256)
                    report(label + u" is served with another digest than the index names"_s,
                           file.filename);
                else
                    ++present;
            } else {
                ++present;
            }
            if (found.size)
                print(u"  %1: %2 bytes"_s.arg(label).arg(*found.size));
        } catch (const updater::HttpStatusError &error) {
            // What launchers do without it: a patch and a change list have a longer way round.
            QString without = u"players that need it cannot update"_s;
            if (file.kind == NamedKind::Patch)
                without = index.contains(statement_name)
                              ? u"players it is for wait about a minute for it, then take the "
                                "version's full package instead"_s
                              : u"players it is for take the version's full package instead"_s;
            else if (file.kind == NamedKind::Changes)
                without = u"launchers fetch the version's whole file list instead"_s;
            report(
                u"%1 is not served (%2): %3"_s.arg(label, QString::fromUtf8(error.what()), without),
                file.filename);
        } catch (const std::exception &error) {
            report(u"%1 cannot be fetched: %2"_s.arg(label, QString::fromUtf8(error.what())),
                   file.filename);
        }
        json_append(u"files"_s, row);
    }
    QJsonObject kinds;
    for (auto it = caching_of_kind.cbegin(); it != caching_of_kind.cend(); ++it) {
        kinds.insert(kind_name(it.key()), *it);
        print(u"the %1 files: Cache-Control: %2"_s.arg(kind_name(it.key()),
                                                       it->isEmpty() ? u"none"_s : *it));
        const QByteArray value = it->toLatin1();
        const std::optional<qint64> lifetime =
            value.isEmpty() ? std::nullopt : shared_lifetime(value);
        if (!says_immutable(value) && (!lifetime || *lifetime < IMMUTABLE_LIFETIME_SECONDS))
            warn(u"the %1 files are served with \"Cache-Control: %2\"; they never change under "
                 "their names, so serve them with \"Cache-Control: public, max-age=31536000, "
                 "immutable\""_s.arg(kind_name(it.key()), *it));
    }
    json_set(u"kind_cache_control"_s, kinds);
    json_set(u"ranges"_s, ranges_everywhere);
    if (ranges_everywhere)
        print(u"byte ranges are served, as repairs need"_s);
    else
        warn(u"byte ranges are not served for every named file: repairs then fetch whole "
             "packages"_s);
    json_set(u"latest"_s, parsed.latest.value_or(highest));
    json_set(u"problem_count"_s, problems);
    if (problems != 0) {
        print(u"%1 problem(s) in what %2 serves"_s.arg(problems).arg(base));
        return 1;
    }
    print(u"%1: %2 named file(s) served%3, latest version %4, everything a launcher needs is in "
          "order"_s.arg(base)
              .arg(present)
              .arg(full ? u" with their digests"_s : QString())
              .arg(parsed.latest.value_or(highest)));
    return 0;
}

} // namespace publish::commands
