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
#include "signing_key.h"
#include "update_directory.h"
#include "updater/fetch/http_client.h"
#include "updater/fetch/source_fetcher.h"
#include "updater/fetch/update_sources.h"
#include "updater/formats/publication.h"
#include "updater/formats/sha256.h"
#include "updater/formats/signature.h"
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

// What --expect names: the publication that was pushed to where the URL serves from.
struct Expected {
    QString folder;
    std::optional<qint64> serial; // none for an unsigned folder
    int latest = 0;
    QByteArray updates_xml;
};

Expected expected_of(const QString &folder)
{
    const std::filesystem::path update_dir = fs::to_path(folder);
    if (!std::filesystem::is_regular_file(update_dir / "Updates.xml"))
        throw UsageError("--expect takes the update directory that was pushed there, and "
                         + folder.toStdString() + " holds no Updates.xml");
    const UpdateIndex index = read_index(update_dir);
    Expected expected{
        folder, std::nullopt,
        index.latest.value_or(index.entries.isEmpty() ? 0 : index.entries.last().version),
        read_file(update_dir / "Updates.xml").value_or(QByteArray())};
    if (const auto statement = read_file(update_dir / updater::PUBLICATION_FILE))
        expected.serial = updater::parse_publication(*statement).serial;
    return expected;
}

} // namespace

QList<QByteArray> pinned_keys(const Arguments &arguments)
{
    QList<QByteArray> keys;
    if (arguments.options.contains(u"sign"_s))
        keys.append(QByteArray::fromBase64(
            publish::public_key_of(fs::to_path(arguments.options[u"sign"_s])).toLatin1()));
    if (arguments.options.contains(u"public-key"_s)) {
        try {
            keys += updater::parse_public_keys(arguments.options[u"public-key"_s]);
        } catch (const updater::UpdateError &) {
            throw UsageError("--public-key takes Ed25519 public keys as the build does: base64 "
                             "of 32 bytes, several separated by ';'");
        }
    }
    return keys;
}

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
    if (arguments.options.contains(u"simulate"_s))
        throw UsageError("--simulate runs an update from a local folder: give check its path");
    QList<QByteArray> keys = pinned_keys(arguments);
    const bool pinned = !keys.isEmpty();
    const std::optional<Expected> expected =
        arguments.options.contains(u"expect"_s)
            ? std::optional(expected_of(arguments.options[u"expect"_s]))
            : std::nullopt;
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

    std::optional<updater::Publication> served_publication;
    if (!index.contains(statement_name) && pinned)
        report(statement_name
                   + u" is not served, so launchers built with a key refuse the "
                     "folder"_s,
               statement_name);
    if (index.contains(statement_name)) {
        try {
            const updater::Publication publication =
                updater::parse_publication(index[statement_name]);
            served_publication = publication;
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
                // Without a key given, its own key: that proves the signature whole, not that
                // launchers trust the key. Checked without the players' day of grace, as a local
                // check does: an operator should not lean on it.
                if (!pinned)
                    keys.append(publication.key);
                const QDateTime now = QDateTime::currentDateTimeUtc();
                updater::verify_publication(index[statement_name], keys, index[u"Updates.xml"_s],
                                            index[u"version.txt"_s],
                                            now.addSecs(updater::EXPIRY_GRACE_SECONDS));
                const QString key = QString::fromLatin1(publication.key.toBase64());
                print(pinned ? u"The publication is signed by the key %1."_s.arg(key)
                             : u"The publication is signed by the key it names, %1; give "
                               "--public-key with the key your launchers are built with to check "
                               "that it is that one."_s.arg(key));
                json_set(u"signed_by"_s, key);
                json_set(u"key_pinned"_s, pinned);
                if (publication.expires
                    && *publication.expires < now.addDays(publish::RENEWAL_MARGIN_DAYS))
                    warn(u"the served publication expires on %1; renew it with brennoch-publish "
                         "resign and push it, or players are refused once it has run out"_s.arg(
                             publication.expires->toString(Qt::ISODate)));
                else if (!publication.expires)
                    warn(u"the served publication never expires, so an old one can be replayed "
                         "for ever to a player who never saw a newer one"_s);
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
    if (expected) {
        // A cache that ignores Cache-Control serves an older publication whole and consistent:
        // only what was published tells it from the latest.
        const int served_latest = parsed.latest.value_or(highest);
        // Serials are never negative: -1 stands for an unsigned folder.
        const qint64 served_serial = served_publication ? served_publication->serial : -1;
        const qint64 published_serial = expected->serial.value_or(-1);
        const auto serial_value = [](qint64 serial) {
            return serial < 0 ? QJsonValue() : QJsonValue(serial);
        };
        json_set(u"expected"_s, QJsonObject{{u"folder"_s, expected->folder},
                                            {u"serial"_s, serial_value(published_serial)},
                                            {u"latest"_s, expected->latest},
                                            {u"served_serial"_s, serial_value(served_serial)},
                                            {u"served_latest"_s, served_latest}});
        const auto words = [](qint64 serial, int version) {
            return serial < 0 ? u"version %1"_s.arg(version)
                              : u"serial %1, version %2"_s.arg(serial).arg(version);
        };
        const QString served_words = words(served_serial, served_latest);
        const QString published_words = words(published_serial, expected->latest);
        if (published_serial >= 0 && served_serial < 0)
            report(u"%1 serves no %2, but %3 is signed: the push has not reached it, or a cache "
                   "keeps a copy from before signing"_s.arg(base, statement_name, expected->folder),
                   statement_name);
        else if (served_latest < expected->latest || served_serial < published_serial)
            report(u"%1 serves an older publication (%2) than %3 holds (%4): a cache in front "
                   "most likely keeps an older copy, one that ignores Cache-Control (see the "
                   "caching rules in the operator's guide), or the push has not reached it; "
                   "players behind it stay at version %5"_s
                       .arg(base, served_words, expected->folder, published_words)
                       .arg(served_latest),
                   u"Updates.xml"_s);
        else if (published_serial >= 0 && served_serial > published_serial)
            warn(u"%1 serves a newer publication (%2) than %3 holds (%4): is that the folder "
                 "that was pushed there?"_s.arg(base, served_words, expected->folder,
                                                published_words));
        else if (published_serial < 0 && index[u"Updates.xml"_s] != expected->updates_xml)
            report(u"%1 serves another Updates.xml than %2 holds at the same version: a cache "
                   "in front most likely keeps an older copy, or the push has not reached it"_s.arg(
                       base, expected->folder),
                   u"Updates.xml"_s);
        else
            print(u"%1 serves the publication %2 holds (%3)"_s.arg(base, expected->folder,
                                                                   published_words));
    }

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
