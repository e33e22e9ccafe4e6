#include "updater/run/updater_worker.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QLoggingCategory>
#include <QThread>

#include "fs/path_text.h"
#include "launcher_config.h"
#include "running_program.h"
#include "updater/fetch/update_sources.h"
#include "updater/formats/change_list.h"
#include "updater/formats/manifest.h"
#include "updater/formats/publication.h"
#include "updater/formats/sha256.h"
#include "updater/formats/signature.h"
#include "updater/formats/zip_directory.h"
#include "updater/install/arriving_package.h"
#include "updater/install/chain_steps.h"
#include "updater/install/download_cache.h"
#include "updater/install/install_records.h"
#include "updater/install/install_version.h"
#include "updater/install/launcher_files.h"
#include "updater/install/patch_install.h"
#include "updater/install/safe_extract.h"
#include "updater/install/tree_check.h"
#include "updater/run/update_path.h"
#include "updater/update_error.h"

namespace updater {
namespace {

using namespace Qt::Literals::StringLiterals;

constexpr double MEGABYTE = 1048576.0;

// The closing figures of every run, on the program's diagnostic output (standard error, or the
// debugger's output on Windows): the launcher keeps no log file.
Q_LOGGING_CATEGORY(run_figures, "brennoch.update", QtInfoMsg)

// A source that serves an index its statement does not cover: it is being published, or a cache
// keeps an older copy. Failing the source like a network failure when the patience runs out.
class SourceBehind : public NetworkError {
public:
    using NetworkError::NetworkError;
};

// A statement whose signature does not verify: the source serves what no trusted key signed.
class SourceUnverified : public NetworkError {
public:
    using NetworkError::NetworkError;
};

// Thrown to stop a download whose extraction cannot write: no other source would do better, and
// a source's failure classes do not include it, so none is asked.
struct ExtractionStopped {};

// Rethrows the extraction's failure when it is the disk's, which the plain road would meet too.
void rethrow_write_failure(const std::exception_ptr &failure)
{
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const DestinationError &) {
        throw;
    } catch (...) {
    }
}

// Waits `duration` on the worker's thread, leaving at once when the launcher closes.
void pause_for(std::chrono::milliseconds duration)
{
    const QDeadlineTimer deadline(duration);
    while (!deadline.hasExpired()) {
        if (QThread::currentThread()->isInterruptionRequested())
            throw RunCancelled();
        QThread::msleep(
            static_cast<unsigned long>(std::clamp<qint64>(deadline.remainingTime(), 1, 50)));
    }
    if (QThread::currentThread()->isInterruptionRequested())
        throw RunCancelled();
}

// The patch package of `entry`, as a package of its own.
UpdateEntry patch_package(const UpdateEntry &entry)
{
    return {.version = entry.version,
            .filename = entry.patch->filename,
            .sha256 = entry.patch->sha256,
            .size = entry.patch->size};
}

QString base_with_one_slash(QString url)
{
    while (url.endsWith(u'/'))
        url.chop(1);
    return url + u'/';
}

QStringList normalised_sources(const QStringList &base_urls)
{
    if (base_urls.isEmpty()) {
        throw UpdateError(FailureCode::UpdateConfigurationError,
                          u"Nenhum endereço de atualização foi informado."_s);
    }
    QStringList urls;
    for (const QString &url : base_urls)
        urls.append(base_with_one_slash(url));
    return urls;
}

} // namespace

int overall_percent(int index, int count, qint64 received, qint64 expected_size)
{
    const double fraction = expected_size != 0
                                ? static_cast<double>(received) / static_cast<double>(expected_size)
                                : 0.0;
    // Division by the count first, then multiplication by 100: the order decides the truncation.
    const double overall = ((index - 1 + fraction) / count) * 100.0;
    return static_cast<int>(std::clamp(std::trunc(overall), 0.0, 99.0));
}

UpdaterWorker::UpdaterWorker(const QStringList &base_urls_,
                             const std::filesystem::path &local_version_file_,
                             const std::filesystem::path &install_root_, bool force_repair_)
    : base_urls(normalised_sources(base_urls_)), local_version_file(local_version_file_),
      install_root(install_root_), selected_base_url(base_urls.first()),
      force_repair(force_repair_), records_(local_version_file_, running_launcher_files()),
      request_timeout_(std::chrono::seconds(launcher_config::REQUEST_TIMEOUT_SECONDS)),
      waiting_notice_(WAITING_NOTICE), behind_wait_(BEHIND_RETRY_WAIT),
      behind_patience_(BEHIND_PATIENCE)
{
}

UpdaterWorker::~UpdaterWorker() = default;

// Made on first use, on the thread that uses it: the worker's own once the run has started.
SourceFetcher &UpdaterWorker::fetcher()
{
    if (!opener) {
        opener = std::make_unique<HttpClient>(request_timeout_, throughput_floor_);
        // Every request names the keys this build trusts: the operator's access log counts the
        // players who hold a new key before it signs.
        if (!public_keys_.isEmpty())
            opener->set_launcher_keys(launcher_keys_value(public_keys_));
        opener->set_silence_handler(waiting_notice_, [this](bool silent) {
            Q_EMIT notice(silent ? u"waiting_for_server"_s : QString(), {});
        });
        fetcher_ = std::make_unique<SourceFetcher>(*opener);
    }
    return *fetcher_;
}

FetchedBody UpdaterWorker::read_url(const QString &url)
{
    return fetcher().read_bounded(url, INDEX_FILE_LIMIT, FailureCode::NetworkUnavailable,
                                  ShortBody::Malformed);
}

QString UpdaterWorker::_read_text_url(const QString &url)
{
    const FetchedBody body = read_url(url);
    return _decode_response(body.bytes, body.content_type);
}

// The statement covers the exact bytes as served, checked before anything decodes or parses
// them. Any failure fails the source like a network failure, naming the file.
PublicationRecord UpdaterWorker::verify_publication_at(const QString &base_url,
                                                       const QString &query,
                                                       const QByteArray &manifest,
                                                       const QByteArray &version)
{
    const QString name = QString::fromLatin1(PUBLICATION_FILE);
    QByteArray statement;
    try {
        statement = read_url(resolve_reference(base_url, name) + query).bytes;
    } catch (const HttpStatusError &error) {
        throw NetworkError(name.toStdString() + ": " + error.what());
    } catch (const NetworkError &error) {
        throw NetworkError(name.toStdString() + ": " + error.what());
    }
    std::optional<Publication> publication;
    try {
        publication = verify_publication(statement, public_keys_, manifest, version,
                                         QDateTime::currentDateTimeUtc());
    } catch (const PublicationMismatchError &error) {
        throw SourceBehind(name.toStdString() + ": " + error.what());
    } catch (const SignatureRefusedError &error) {
        throw SourceUnverified(name.toStdString() + ": " + error.what());
    } catch (const PublicationError &error) {
        throw NetworkError(name.toStdString() + ": " + error.what());
    }
    // Never older than what this install has seen: an old publication replayed by someone on
    // the player's path would freeze or roll back the game.
    const std::optional<PublicationRecord> seen =
        read_publication_record(records_.publication_record);
    if (seen && publication->serial < seen->serial) {
        throw NetworkError(name.toStdString()
                           + ": an index older than the newest publication this launcher has seen "
                             "(serial "
                           + std::to_string(publication->serial) + ", seen "
                           + std::to_string(seen->serial)
                           + "): a cache keeps an old copy, or someone replays one");
    }
    // Once a later key has signed, an earlier one may have been rotated out because it leaked:
    // whoever holds it must not sign for this install again.
    if (seen && is_retired_key(public_keys_, publication->key, seen->key)) {
        throw NetworkError(name.toStdString()
                           + ": signed by a retired key (this install has accepted a publication "
                             "signed by a later one)");
    }
    return {publication->serial, publication->key};
}

UpdaterWorker::ManifestSource UpdaterWorker::_load_manifest()
{
    std::optional<ManifestSource> source;
    int attempts = 0;
    const QString served = serve_first(
        base_urls, {}, FailureCode::NetworkUnavailable,
        u"Não foi possível acessar os servidores de atualização."_s, false,
        [&](const QString &base_url, const QString &, const QString &query) {
            // Asked again, the source keeps the phase and the notice that it is being updated.
            if (query.isEmpty()) {
                Q_EMIT phase(u"connecting"_s, {});
                // After a source that did not answer, the player learns that the launcher goes
                // on, until a source serves.
                if (++attempts > 1)
                    Q_EMIT notice(u"trying_next_source"_s, {});
            }
            const FetchedBody manifest =
                read_url(resolve_reference(base_url, u"Updates.xml"_s) + query);
            const FetchedBody version =
                read_url(resolve_reference(base_url, u"version.txt"_s) + query);
            if (!public_keys_.isEmpty()) {
                const PublicationRecord verified =
                    verify_publication_at(base_url, query, manifest.bytes, version.bytes);
                // Verified, it is no older than the record and signed by no earlier key: any
                // difference is a step forward.
                if (read_publication_record(records_.publication_record) != verified) {
                    // Without the record the next run is only as safe as an unkeyed one was
                    // before: a failure here must not stop this run.
                    try {
                        write_publication_record(records_.publication_record, verified);
                    } catch (const std::filesystem::filesystem_error &) {
                    }
                }
            }
            // Signed bytes are read as the tool wrote them, UTF-8, never as an unsigned header
            // says.
            const bool keyed = !public_keys_.isEmpty();
            source = ManifestSource{
                base_url,
                _decode_response(manifest.bytes, keyed ? std::nullopt : manifest.content_type),
                trim_text(
                    _decode_response(version.bytes, keyed ? std::nullopt : version.content_type))};
        });
    if (attempts > 1)
        Q_EMIT notice(QString(), {});
    selected_base_url = served;
    Q_EMIT source_selected(served);
    return *source;
}

QStringList UpdaterWorker::protected_paths() const
{
    return records_.protected_paths(install_root);
}

FileList UpdaterWorker::fetch_file_list(const FileListReference &reference)
{
    std::optional<FileList> list;
    serve_first(_ordered_download_sources(), reference.filename, FailureCode::DownloadFailed,
                u"Falha ao baixar "_s + reference.filename + u"."_s, true,
                [&](const QString &, const QString &url, const QString &query) {
                    if (reference.size > FILE_LIST_LIMIT)
                        throw NetworkError("the file list is larger than a file list can be");
                    const QByteArray bytes =
                        fetcher()
                            .read_bounded(url + query, reference.size, FailureCode::DownloadFailed,
                                          ShortBody::Complete)
                            .bytes;
                    // A list that is not exactly the one the index names fails its source: trusting
                    // it could remove the wrong files.
                    if (Sha256Digest::of(bytes) != reference.sha256)
                        throw NetworkError("the file list does not match its sha256");
                    list = parse_file_list(bytes);
                });
    return *list;
}

void UpdaterWorker::ride_out(bool missing_is_behind, const BehindAttempt &attempt)
{
    QElapsedTimer behind_since;
    QString query;
    for (;;) {
        std::exception_ptr behind;
        try {
            attempt(query);
            if (behind_since.isValid())
                Q_EMIT notice(QString(), {});
            return;
        } catch (const SourceBehind &) {
            behind = std::current_exception();
        } catch (const HttpStatusError &error) {
            if (!missing_is_behind || error.status() != 404 || public_keys_.isEmpty())
                throw;
            behind = std::current_exception();
        }
        if (!behind_since.isValid()) {
            behind_since.start();
            Q_EMIT notice(u"server_updating"_s, {});
        } else if (std::chrono::milliseconds(behind_since.elapsed()) >= behind_patience_) {
            Q_EMIT notice(QString(), {});
            std::rethrow_exception(behind);
        }
        pause_for(behind_wait_);
        // A stale cache cannot answer a query it has not seen; every player asks the same one
        // within a minute, so a CDN fetches it from the origin once per edge and minute.
        query = u"?m="_s + QString::number(QDateTime::currentSecsSinceEpoch() / 60);
    }
}

QString UpdaterWorker::serve_first(
    const QStringList &sources, const QString &name, FailureCode failure_code,
    const QString &failure_detail, bool missing_is_behind,
    const std::function<void(const QString &base_url, const QString &url, const QString &query)>
        &attempt)
{
    int answered = 0;
    int behind = 0;
    int unverified = 0;
    closing_notice_.clear();
    SourceFetcher &sources_fetcher = fetcher();
    try {
        return sources_fetcher.first_serving(
            sources, name, failure_code, failure_detail,
            [&](const QString &base_url, const QString &url) {
                // A source that sent nothing back (refused, unreachable, its certificate
                // refused) said nothing of what it serves: what the others answered decides.
                const qint64 heard = opener->received_bytes();
                try {
                    ride_out(missing_is_behind,
                             [&](const QString &query) { attempt(base_url, url, query); });
                } catch (const SourceBehind &) {
                    ++answered;
                    ++behind;
                    throw;
                } catch (const SourceUnverified &) {
                    ++answered;
                    ++unverified;
                    throw;
                } catch (const HttpStatusError &error) {
                    ++answered;
                    if (missing_is_behind && error.status() == 404 && !public_keys_.isEmpty())
                        ++behind;
                    throw;
                } catch (...) {
                    if (opener->received_bytes() != heard)
                        ++answered;
                    throw;
                }
            });
    } catch (const UpdateError &) {
        if (answered > 0 && behind == answered)
            closing_notice_ = u"server_updating"_s;
        else if (answered > 0 && unverified == answered)
            closing_notice_ = u"update_unverified"_s;
        throw;
    }
}

QStringList UpdaterWorker::_ordered_download_sources() const
{
    QStringList order{selected_base_url};
    for (const QString &url : base_urls) {
        if (url != selected_base_url)
            order.append(url);
    }
    return order;
}

void UpdaterWorker::_download(const UpdateEntry &entry, const std::filesystem::path &destination,
                              int index, int count, ArrivingPackage *arriving)
{
    std::optional<Sha256Digest> digest;
    const QString served = serve_first(
        _ordered_download_sources(), entry.filename, FailureCode::DownloadFailed,
        u"Falha ao baixar "_s + entry.filename + u"."_s, true,
        [&](const QString &, const QString &url, const QString &query) {
            if (query.isEmpty())
                Q_EMIT phase(
                    u"downloading"_s,
                    {{u"file"_s, entry.filename}, {u"index"_s, index}, {u"count"_s, count}});
            const auto progress = [&](const TransferProgress &transfer) {
                Q_EMIT metrics(overall_percent(index, count, transfer.received, transfer.expected),
                               static_cast<double>(transfer.received) / MEGABYTE,
                               static_cast<double>(transfer.expected) / MEGABYTE,
                               static_cast<double>(transfer.received) / transfer.seconds / MEGABYTE,
                               index, count);
            };
            if (!arriving) {
                digest = fetcher().download(url + query, destination, entry.size, progress);
                return;
            }
            try {
                digest = fetcher().download(url + query, destination, entry.size, progress,
                                            [arriving](qint64 bytes) {
                                                arriving->arrived(bytes);
                                                if (arriving->given_up())
                                                    throw ExtractionStopped();
                                            });
            } catch (...) {
                // A next source writes the file again from its start, maybe other bytes: what
                // was read of it while it arrived counts for nothing.
                arriving->abandon();
                throw;
            }
        });
    selected_base_url = served;
    Q_EMIT source_selected(served);
    if (!entry.package_matches(*digest)) {
        throw UpdateError(FailureCode::PackageCorrupted,
                          u"SHA-256 inválido para "_s + entry.filename + u"."_s, entry.filename);
    }
}

std::filesystem::path UpdaterWorker::fetch_package(const UpdateEntry &package, DownloadCache &cache,
                                                   int index, int count)
{
    if (std::optional<std::filesystem::path> kept = cache.reusable(package)) {
        Q_EMIT metrics(overall_percent(index, count, 1, 1), 0.0, 0.0, 0.0, index, count);
        return *kept;
    }
    _download(package, cache.part_file(package.filename), index, count);
    return cache.complete(package.filename);
}

void UpdaterWorker::unpack(const QString &name, const std::filesystem::path &package,
                           DownloadCache &cache, std::optional<std::filesystem::path> &extract_dir)
{
    Q_EMIT phase(u"extracting"_s, {{u"file"_s, name}});
    extract_dir = cache.new_extraction_folder();
    try {
        _safe_extract(package, *extract_dir);
    } catch (const InvalidArchiveError &error) {
        throw UpdateError(FailureCode::PackageCorrupted,
                          u"ZIP inválido: "_s + name + u": "_s + QString::fromUtf8(error.what()),
                          name, QString::fromUtf8(error.what()));
    }
}

void UpdaterWorker::fetch_and_unpack(const UpdateEntry &entry, const FileList *list,
                                     DownloadCache &cache,
                                     std::optional<std::filesystem::path> &extract_dir, int index,
                                     int count)
{
    std::optional<PackageEnd> end;
    // Only a package whose digest and list the index names: that digest vouches for every byte
    // written while the package arrived, once it has, and the list bounds what is written
    // before. The two ranges its end costs are nothing beside its download. A download an
    // earlier run kept is unpacked as it is.
    if (list && entry.sha256 && entry.size && *entry.size >= unpack_while_downloading_from_
        && !cache.reusable(entry)) {
        try {
            end = package_end(ranged_reader(entry.filename, *entry.size, false));
        } catch (const RunCancelled &) {
            throw;
        } catch (const std::exception &) {
            // The whole download tells what is wrong, as it does for any package.
        }
        // An end that names anything the list does not vouches for nothing it would write.
        if (const std::optional<QList<ZipMember>> members =
                end ? zip_end_members(end->bytes, *entry.size) : std::nullopt;
            !members || !zip_members_are_listed(*members, *list))
            end.reset();
    }
    if (!end) {
        unpack(entry.filename, fetch_package(entry, cache, index, count), cache, extract_dir);
    } else if (!download_unpacking(entry, *end, *list, cache, extract_dir, index, count)) {
        unpack(entry.filename, cache.complete(entry.filename), cache, extract_dir);
    } else {
        cache.complete(entry.filename);
    }
    // Nothing of this run reads the package again: gone now (unless the run keeps it for the
    // next), its pages need not reach the disk with the version's files.
    cache.discard(entry.filename);
}

bool UpdaterWorker::download_unpacking(const UpdateEntry &entry, const PackageEnd &end,
                                       const FileList &list, DownloadCache &cache,
                                       std::optional<std::filesystem::path> &extract_dir, int index,
                                       int count)
{
    const std::filesystem::path part = cache.part_file(entry.filename);
    DownloadCache::File(part).finish(); // there to be opened before the download starts
    extract_dir = cache.new_extraction_folder();
    ArrivingPackage arriving(part, *entry.size, end.offset, end.bytes);
    std::exception_ptr extraction_failure;
    QThread *const caller = QThread::currentThread();
    std::jthread extraction([&, folder = *extract_dir] {
        try {
            extract_arriving(arriving, part, folder, list, caller);
        } catch (const DestinationError &) {
            extraction_failure = std::current_exception();
            arriving.give_up();
        } catch (...) {
            extraction_failure = std::current_exception();
        }
        // Abandoned, what it wrote goes at once, even while another source serves the package
        // whole.
        if (arriving.wait_until_closed()) {
            try {
                cache.remove_extraction_folder(folder);
            } catch (const std::filesystem::filesystem_error &) {
                // Removed again, and its failure told, once the download is over.
            }
        }
    });
    // Stops the extraction at its next step, not at its end, and removes what it wrote.
    const auto abandon = [&] {
        arriving.abandon();
        extraction.join();
        cache.remove_extraction_folder(*std::exchange(extract_dir, std::nullopt));
        rethrow_write_failure(extraction_failure);
    };
    try {
        _download(entry, part, index, count, &arriving);
    } catch (...) {
        abandon();
        throw; // the download's failure, or its digest's
    }
    // A failed attempt abandoned it: the file served whole since is not the one read along. Nor
    // can what was written stand when the directory it was written by is not the package's own.
    const bool one_attempt = !arriving.closed();
    arriving.close();
    if (!one_attempt || !arriving.end_matches()) {
        abandon();
        return false;
    }
    Q_EMIT phase(u"extracting"_s, {{u"file"_s, entry.filename}});
    extraction.join();
    // The package's digest is verified and its end is the one read ahead. What was written from
    // it stands when the whole archive holds together; anything else is unpacked again from the
    // complete file, which says what is wrong with it.
    bool sound = !extraction_failure;
    if (sound) {
        try {
            check_archive(part);
        } catch (const std::exception &) {
            sound = false;
        }
    } else {
        try {
            std::rethrow_exception(extraction_failure);
        } catch (const RunCancelled &) {
            throw;
        } catch (const DestinationError &) {
            cache.remove_extraction_folder(*std::exchange(extract_dir, std::nullopt));
            throw;
        } catch (...) {
        }
    }
    if (!sound)
        cache.remove_extraction_folder(*std::exchange(extract_dir, std::nullopt));
    return sound;
}

bool UpdaterWorker::unpack_patch(const UpdateEntry &entry, DownloadCache &cache,
                                 std::optional<std::filesystem::path> &extract_dir, int index,
                                 int count, int installed_version, const PatchChain &chain,
                                 std::optional<PatchIndex> *made_by)
{
    if (force_repair || !takes_patch(entry, installed_version))
        return false;
    const UpdateEntry patch = patch_package(entry);
    const auto give_up = [&] {
        cache.discard_quietly(patch.filename);
        if (extract_dir)
            cache.remove_extraction_folder(*std::exchange(extract_dir, std::nullopt));
    };
    try {
        unpack(patch.filename, fetch_package(patch, cache, index, count), cache, extract_dir);
        PatchIndex made = apply_patch_tree(*extract_dir, install_root, installed_version, chain);
        if (made_by)
            *made_by = std::move(made);
    } catch (const RunCancelled &) {
        cache.discard_quietly(patch.filename);
        throw;
    } catch (const PatchRoomError &error) {
        give_up();
        // The full package takes more room than its patch: its download and its files lie in
        // the cache at once. Without that room the run fails for want of it now, rather than
        // part way through a download.
        if (!cache.has_room_for(entry, error.made_bytes()))
            throw;
        return false;
    } catch (...) {
        // A base a player changed, a file missing, a patch that does not make the version, or
        // no source that serves it: the full package does the same, for more bytes.
        give_up();
        return false;
    }
    cache.discard_quietly(patch.filename);
    return true;
}

void UpdaterWorker::wait_while_game_runs()
{
    if (game_program_.empty() || !running_program::is_running(game_program_))
        return;
    Q_EMIT notice(u"game_running"_s, {{u"game"_s, launcher_config::GAME_NAME}});
    do {
        pause_for(GAME_RUNNING_POLL);
    } while (running_program::is_running(game_program_));
    Q_EMIT notice(QString(), {});
}

FileList UpdaterWorker::version_list(const UpdateEntry &entry, const QList<UpdateEntry> &entries,
                                     const std::optional<FileList> &previous, int installed_version)
{
    const auto at = std::find(entries.cbegin(), entries.cend(), entry);
    const bool follows_installed = at != entries.cbegin() && at != entries.cend()
                                   && std::prev(at)->version == installed_version;
    if (!entry.changes || !previous || !follows_installed || force_repair)
        return fetch_file_list(*entry.files);
    const FileListReference &reference = *entry.changes;
    try {
        std::optional<FileList> made;
        // A source that lacks the change list or serves another is no reason to wait or to
        // fail: the whole list does the same, for more bytes. Not riding it out, a 404 falls
        // through at once.
        serve_first(_ordered_download_sources(), reference.filename, FailureCode::DownloadFailed,
                    u"Falha ao baixar "_s + reference.filename + u"."_s, false,
                    [&](const QString &, const QString &url, const QString &query) {
                        if (reference.size > FILE_LIST_LIMIT)
                            throw NetworkError("the change list is larger than a list can be");
                        const QByteArray bytes =
                            fetcher()
                                .read_bounded(url + query, reference.size,
                                              FailureCode::DownloadFailed, ShortBody::Complete)
                                .bytes;
                        if (Sha256Digest::of(bytes) != reference.sha256)
                            throw NetworkError("the change list does not match its sha256");
                        made = apply_changes(*previous,
                                             read_compressed_change_list(bytes, FILE_LIST_LIMIT));
                    });
        // The list made is trusted only as the very list the index names for the version.
        if (file_list_digest(*made) == entry.files->sha256)
            return *made;
    } catch (const RunCancelled &) {
        throw;
    } catch (const std::exception &) {
    }
    return fetch_file_list(*entry.files);
}

void UpdaterWorker::install_package(const UpdateEntry &entry, const QList<UpdateEntry> &entries,
                                    DownloadCache &cache, int index, int count, RunState &state,
                                    std::optional<FileList> &previous)
{
    // Also between versions: the player may have started the game by hand meanwhile.
    wait_while_game_runs();
    // Had before the package: a list that cannot be had stops the version before anything of
    // it is installed.
    const std::optional<FileList> list =
        entry.files ? std::optional(version_list(entry, entries, previous, state.local_version))
                    : std::nullopt;
    cache.discard(entry.filename);

    std::exception_ptr failure;
    try {
        std::optional<std::filesystem::path> extract_dir;
        std::exception_ptr install_failure;
        try {
            if (!unpack_patch(entry, cache, extract_dir, index, count, state.local_version)) {
                fetch_and_unpack(entry, list ? &*list : nullptr, cache, extract_dir, index, count);
            }
            Q_EMIT phase(u"installing"_s, {{u"version"_s, entry.version}});
            const std::optional<FileList> installed =
                previous ? previous : recorded_tree(state.local_version);
            const KeptFiles kept = install_version(
                {.version = entry.version,
                 .unpacked = *extract_dir,
                 .list = list,
                 .signed_publication = !public_keys_.isEmpty(),
                 .installed_list = installed && !force_repair ? &*installed : nullptr},
                install_root, previous, &records_);
            state.kept.changed += kept.changed;
            state.kept.moved_aside += kept.moved_aside;
        } catch (...) {
            install_failure = std::current_exception();
        }
        // The removal runs on every path once the folder exists; its own failure is the
        // package's failure, in place of any in progress.
        if (extract_dir) {
            try {
                cache.remove_extraction_folder(*extract_dir);
            } catch (const std::filesystem::filesystem_error &) {
                install_failure = std::current_exception();
            }
        }
        if (install_failure)
            std::rethrow_exception(install_failure);

        // Recorded on disk: whatever fails from here on, this version is installed.
        state.local_version = entry.version;
        state.updated = true;
        previous = list;
        Q_EMIT versions(state.local_version, state.latest_version);
    } catch (...) {
        failure = std::current_exception();
    }
    cache.discard(entry.filename);
    if (failure)
        std::rethrow_exception(failure);
}

std::optional<FileList> UpdaterWorker::installed_tree(const QList<UpdateEntry> &entries,
                                                      int version)
{
    // The copy kept when it was installed, when it is exactly the list the index names for that
    // version, else that list from the source. Without either, nothing can be known to be
    // dropped.
    const auto entry = std::find_if(entries.cbegin(), entries.cend(),
                                    [&](const UpdateEntry &e) { return e.version == version; });
    if (entry == entries.cend() || !entry->files)
        return std::nullopt;
    if (const std::optional<InstalledList> installed =
            read_installed_list(records_.installed_list_file);
        installed && installed->version == version
        && file_list_digest(installed->list) == entry->files->sha256)
        return installed->list;
    return fetch_file_list(*entry->files);
}

std::optional<FileList> UpdaterWorker::recorded_tree(int version) const
{
    const std::optional<InstalledList> installed =
        read_installed_list(records_.installed_list_file);
    if (installed && installed->version == version)
        return installed->list;
    return std::nullopt;
}

void UpdaterWorker::install_chain(const QList<UpdateEntry> &queue,
                                  const QList<UpdateEntry> &entries, RunState &state,
                                  bool check_every_step)
{
    const std::optional<FileList> installed = installed_tree(entries, state.local_version);
    // The chain is made again from its first step by a run that was cut off, but each package
    // it had fetched stays in the cache until the chain is made: only the rest is fetched.
    QList<UpdateEntry> packages;
    for (const UpdateEntry &entry : queue) {
        packages.append(entry);
        if (entry.patch)
            packages.append(patch_package(entry));
    }
    DownloadCache cache(install_root, packages);
    const int count = static_cast<int>(queue.size());
    std::optional<FileList> list = installed; // of the last step so far
    int version = state.local_version;
    std::optional<std::filesystem::path> chain;
    std::optional<std::filesystem::path> spare;
    UncheckedResults unchecked;
    std::exception_ptr failure;
    try {
        for (int i = 0; i < count; ++i) {
            const UpdateEntry &entry = queue[i];
            // Also between versions: the player may have started the game by hand meanwhile.
            wait_while_game_runs();
            // Had before the package: a list that cannot be had stops the run before anything
            // of its version is fetched.
            FileList step_list = version_list(entry, entries, list, version);
            cache.discard(entry.filename);
            std::optional<std::filesystem::path> step;
            try {
                // A patch from the step before applies to what the chain made of a file, or
                // else to the installed one. Only the last step's results are surely final.
                const bool check_results = check_every_step || i + 1 == count;
                std::optional<PatchIndex> made_by;
                if (!unpack_patch(entry, cache, step, i + 1, count, version,
                                  {.folder = chain.value_or(std::filesystem::path()),
                                   .list = chain ? &*list : nullptr,
                                   .check_results = check_results,
                                   .spare = spare.value_or(std::filesystem::path())},
                                  &made_by)) {
                    fetch_and_unpack(entry, &step_list, cache, step, i + 1, count);
                }
                check_step(*step, step_list, entry.version, made_by);
                unchecked.add_step(*step, made_by, !check_results);
                if (chain) {
                    // Where what the chain replaces waits to be written over.
                    if (!spare)
                        spare = cache.new_extraction_folder();
                    add_chain_step(*chain, *step, step_list, *spare, made_by);
                    cache.remove_extraction_folder(*std::exchange(step, std::nullopt));
                } else {
                    chain = std::exchange(step, std::nullopt);
                }
            } catch (...) {
                if (step)
                    cache.remove_extraction_folder(*step);
                throw;
            }
            cache.discard(entry.filename);
            list = std::move(step_list);
            version = entry.version;
        }
        // What waited to be written over is no one's now: gone before the install flushes.
        if (spare)
            cache.remove_extraction_folder(*std::exchange(spare, std::nullopt));
        unchecked.check(*chain, *list);
        // The chain is made and checked: a run cut off from here fetches its packages again,
        // but the install's flush writes only the game's files, not gigabytes of packages too.
        cache.release_kept();
        // The steps may have taken a while: the game must not hold the files that now change.
        wait_while_game_runs();
        Q_EMIT phase(u"installing"_s, {{u"version"_s, version}});
        // A snapshot, or a file changed and changed back on the way, brings files the installed
        // version already has: those stay as the install holds them, as the steps leave them.
        const std::optional<FileList> alike =
            installed ? installed : recorded_tree(state.local_version);
        const KeptFiles kept =
            install_version({.version = version,
                             .unpacked = *chain,
                             .list = list,
                             .signed_publication = !public_keys_.isEmpty(),
                             .installed_list = alike && !force_repair ? &*alike : nullptr},
                            install_root, installed, &records_);
        state.kept.changed += kept.changed;
        state.kept.moved_aside += kept.moved_aside;
    } catch (...) {
        failure = std::current_exception();
    }
    // The chain and its spare files go on every path; their own failure is the run's, in place
    // of any in progress.
    for (const std::optional<std::filesystem::path> &folder : {chain, spare}) {
        try {
            if (folder)
                cache.remove_extraction_folder(*folder);
        } catch (const std::filesystem::filesystem_error &) {
            failure = std::current_exception();
        }
    }
    for (const UpdateEntry &entry : queue)
        cache.discard_quietly(entry.filename);
    if (failure)
        std::rethrow_exception(failure);
    state.local_version = version;
    state.updated = true;
    Q_EMIT versions(state.local_version, state.latest_version);
    cache.remove_quietly();
    Q_EMIT metrics(100, 0.0, 0.0, 0.0, count, count);
    Q_EMIT phase(u"updated"_s, {{u"version"_s, state.local_version}});
}

void UpdaterWorker::install_queue(const QList<UpdateEntry> &queue,
                                  const QList<UpdateEntry> &entries, RunState &state)
{
    // Nothing is fetched for an install while the game runs: the player may play for hours.
    wait_while_game_runs();
    // A directory with file lists installs once however many versions the run crosses; plain
    // packages go in one by one, each recorded as it is installed.
    if (std::all_of(queue.cbegin(), queue.cend(),
                    [](const UpdateEntry &e) { return e.files.has_value(); })) {
        try {
            install_chain(queue, entries, state, false);
        } catch (const ChainResultError &) {
            // A file a patch between made, and no later step made again, is not its record: the
            // run again, each step read back as it is made, so that the step at fault takes its
            // full package.
            install_chain(queue, entries, state, true);
        }
        return;
    }
    std::optional<FileList> previous = installed_tree(entries, state.local_version);

    DownloadCache cache(install_root);
    const int count = static_cast<int>(queue.size());
    for (int i = 0; i < count; ++i)
        install_package(queue[i], entries, cache, i + 1, count, state, previous);
    cache.remove_quietly();
    Q_EMIT metrics(100, 0.0, 0.0, 0.0, count, count);
    Q_EMIT phase(u"updated"_s, {{u"version"_s, state.local_version}});
}

namespace {

PackageReader local_reader(const std::filesystem::path &package)
{
    auto file = std::make_shared<QFile>(fs::to_qstring(package));
    if (!file->open(QIODevice::ReadOnly))
        throw std::filesystem::filesystem_error(file->errorString().toStdString(), package,
                                                std::make_error_code(std::errc::io_error));
    return {file->size(),
            [file](qint64 first, qint64 length, const std::function<void(QByteArrayView)> &sink) {
                if (!file->seek(first))
                    return false;
                std::vector<char> piece(1 << 20);
                for (qint64 left = length; left > 0;) {
                    const qint64 got =
                        file->read(piece.data(), std::min<qint64>(left, qint64(piece.size())));
                    if (got <= 0)
                        return false;
                    sink(QByteArrayView(piece.data(), got));
                    left -= got;
                }
                return true;
            }};
}

// Bytes `first` to `first + length` of what `reader` reads, whole; nothing when they cannot be
// had this way.
std::optional<QByteArray> read_whole(const PackageReader &reader, qint64 first, qint64 length)
{
    QByteArray bytes;
    if (!reader.read(first, length, [&](QByteArrayView piece) { bytes += piece; }))
        return std::nullopt;
    return bytes;
}

// A package's central directory and where it starts.
struct PackageDirectory {
    qint64 offset = 0;
    QList<ZipMember> members;
};

// The central directory of the package `reader` reads; nothing when it cannot be had this way,
// is not one, or lies before the package's last ZIP_TAIL_SIZE bytes and is larger than `limit`.
std::optional<PackageDirectory> package_directory(const PackageReader &reader, qint64 limit)
{
    const qint64 tail_size = std::min(reader.size, ZIP_TAIL_SIZE);
    const qint64 tail_start = reader.size - tail_size;
    const std::optional<QByteArray> tail = read_whole(reader, tail_start, tail_size);
    if (!tail)
        return std::nullopt;
    const std::optional<ZipDirectoryPlace> place = find_zip_directory(*tail, reader.size);
    if (!place)
        return std::nullopt;
    std::optional<QByteArray> directory;
    if (place->offset >= tail_start)
        directory = tail->sliced(place->offset - tail_start, place->size);
    else if (place->size == 0)
        directory.emplace();
    else if (place->size <= limit)
        directory = read_whole(reader, place->offset, place->size);
    if (!directory)
        return std::nullopt;
    std::optional<QList<ZipMember>> members = parse_zip_directory(*directory);
    if (!members)
        return std::nullopt;
    return PackageDirectory{place->offset, std::move(*members)};
}

UpdateError package_corrupted(const QString &filename)
{
    return UpdateError(FailureCode::PackageCorrupted, u"ZIP inválido: "_s + filename, filename);
}

// Thrown from a range's reading, past the sources' own failures, when the local header served
// for a member is not the one its central record lists.
struct MemberRefused {};

// An archive in the cache of the members of `ranges`, read by `reader` from the package
// `filename`; refused when a member's local header is not the one its central record lists.
std::filesystem::path members_archive(const PackageReader &reader, const QString &filename,
                                      const QList<MemberRange> &ranges, DownloadCache &cache)
{
    // The members go straight into an archive of their own in the cache, piece by piece, with
    // their directory after them.
    DownloadCache::File archive = cache.create(filename + u".repair.zip"_s);
    QList<ZipMember> members;
    QList<qint64> offsets;
    for (const MemberRange &range : ranges) {
        members.append(range.member);
        offsets.append(archive.size());
        // The local header's fixed part says how long the member is; nothing past that is
        // taken, however much is served.
        QByteArray fixed;
        qint64 length = range.length;
        qint64 taken = 0;
        const auto take = [&](QByteArrayView piece) {
            if (fixed.size() < ZIP_LOCAL_HEADER_SIZE) {
                fixed += piece.first(std::min(piece.size(), ZIP_LOCAL_HEADER_SIZE - fixed.size()));
                if (fixed.size() == ZIP_LOCAL_HEADER_SIZE) {
                    const std::optional<qint64> exact = member_length(fixed, range);
                    if (!exact)
                        throw MemberRefused();
                    length = *exact;
                }
            }
            piece = piece.first(std::min<qint64>(piece.size(), length - taken));
            archive.append(piece);
            taken += piece.size();
        };
        // A local header longer than the central record implies leaves the rest of the member
        // for a second range.
        try {
            if (!reader.read(range.first, range.length, take)
                || (taken < length && !reader.read(range.first + taken, length - taken, take)))
                throw NetworkError("the server stopped answering ranges");
        } catch (const MemberRefused &) {
            throw package_corrupted(filename);
        }
    }
    const std::optional<QByteArray> directory =
        zip_end_of_members(members, offsets, archive.size());
    if (!directory)
        throw package_corrupted(filename);
    archive.append(*directory);
    return archive.finish();
}

} // namespace

std::optional<PackageEnd> package_end(const PackageReader &reader)
{
    const qint64 tail_size = std::min(reader.size, ZIP_TAIL_SIZE);
    const qint64 tail_start = reader.size - tail_size;
    const std::optional<QByteArray> tail = read_whole(reader, tail_start, tail_size);
    if (!tail)
        return std::nullopt;
    const std::optional<ZipDirectoryPlace> place = find_zip_directory(*tail, reader.size);
    // Bytes between the directory and the end records would be read for nothing.
    if (!place || place->offset + place->size < tail_start
        || place->size > READ_AHEAD_DIRECTORY_LIMIT)
        return std::nullopt;
    // The whole tail is kept: a ZIP reader looks for the end records in as many last bytes.
    if (place->offset >= tail_start)
        return PackageEnd{tail_start, *tail};
    const std::optional<QByteArray> before =
        read_whole(reader, place->offset, tail_start - place->offset);
    if (!before)
        return std::nullopt;
    return PackageEnd{place->offset, *before + *tail};
}

PackageReader UpdaterWorker::ranged_reader(const QString &filename, qint64 size,
                                           bool missing_is_behind)
{
    // Each range from the first source that serves it.
    return {size,
            [this, filename, missing_is_behind](qint64 first, qint64 length,
                                                const std::function<void(QByteArrayView)> &sink) {
                bool ranged = false;
                // A source that breaks off part way leaves the range to the next one, whose bytes
                // go on where the first stopped: the sink never takes a byte twice.
                qint64 delivered = 0;
                serve_first(_ordered_download_sources(), filename, FailureCode::DownloadFailed,
                            u"Falha ao baixar "_s + filename + u"."_s, missing_is_behind,
                            [&](const QString &, const QString &url, const QString &query) {
                                qint64 seen = 0;
                                ranged = fetcher().read_range(
                                    url + query, first, length, [&](QByteArrayView piece) {
                                        const qint64 skip =
                                            std::clamp<qint64>(delivered - seen, 0, piece.size());
                                        seen += piece.size();
                                        if (skip < piece.size()) {
                                            sink(piece.sliced(skip));
                                            delivered += piece.size() - skip;
                                        }
                                    });
                            });
                return ranged;
            }};
}

UpdaterWorker::RepairSource UpdaterWorker::repair_source(const UpdateEntry &entry,
                                                         const QString &filename, qint64 size,
                                                         qint64 directory_limit,
                                                         DownloadCache &cache, int index, int count)
{
    // The entry's own package, or else its snapshot.
    const bool own = filename == entry.filename;
    RepairSource source{
        .filename = filename,
        .whole = {.version = entry.version,
                  .filename = filename,
                  .sha256 = own ? entry.sha256 : std::optional(entry.snapshot.value().sha256),
                  .sha256_spelling = own ? entry.sha256_spelling : QString(),
                  .size = size > 0 ? std::optional(size) : std::nullopt},
        .reader = ranged_reader(filename, size, true),
        .ranged = true};
    if (size > 0) {
        if (std::optional<PackageDirectory> directory =
                package_directory(source.reader, directory_limit)) {
            source.directory_offset = directory->offset;
            source.members = std::move(directory->members);
            return source;
        }
    }
    // A server that ignores ranges, a package of unknown size, or a directory that cannot be
    // read by range: the package comes whole.
    download_whole(source, cache, index, count);
    return source;
}

void UpdaterWorker::download_whole(RepairSource &source, DownloadCache &cache, int index, int count)
{
    source.reader = local_reader(fetch_package(source.whole, cache, index, count));
    source.ranged = false;
    // Verified, the package's own directory counts whatever its size.
    std::optional<PackageDirectory> directory =
        package_directory(source.reader, std::numeric_limits<qint64>::max());
    if (!directory)
        throw package_corrupted(source.filename);
    source.directory_offset = directory->offset;
    source.members = std::move(directory->members);
}

QList<MemberRange> UpdaterWorker::ranges_in(RepairSource &source,
                                            const QHash<QByteArray, qint64> &listed,
                                            DownloadCache &cache, int index, int count)
{
    std::optional<QList<MemberRange>> ranges =
        repair_ranges(source.members, source.directory_offset, source.reader.size, listed);
    if (!ranges && source.ranged) {
        download_whole(source, cache, index, count);
        ranges = repair_ranges(source.members, source.directory_offset, source.reader.size, listed);
    }
    if (!ranges)
        throw package_corrupted(source.filename);
    return *ranges;
}

void UpdaterWorker::repair_by_check(const QList<UpdateEntry> &entries, const UpdateEntry &latest,
                                    RunState &state)
{
    // The installed version's tree, for what the way to the latest one drops; the latest list
    // for what is checked.
    const std::optional<FileList> previous = installed_tree(entries, state.local_version);
    const FileList list = fetch_file_list(*latest.files);
    QList<ListedFile> damaged = damaged_files(install_root, list, [this](int checked, int count) {
        Q_EMIT notice(u"checking_files"_s, {{u"index"_s, checked}, {u"count"_s, count}});
    });
    Q_EMIT notice(QString(), {});
    state.checked = static_cast<int>(list.files().size());
    state.restored = static_cast<int>(damaged.size());
    restore_files(entries, latest, list, previous, damaged, state, false);
    state.local_version = latest.version;
    state.updated = true;
    Q_EMIT versions(state.local_version, state.latest_version);
    Q_EMIT phase(u"updated"_s, {{u"version"_s, state.local_version}});
}

bool UpdaterWorker::restore_missing(const QList<UpdateEntry> &entries, const UpdateEntry &latest,
                                    RunState &state)
{
    const std::optional<FileList> list = installed_tree(entries, latest.version);
    if (!list)
        return false;
    // Only a check that lasts is shown: on most drives it is over in a blink at every start.
    const auto start = std::chrono::steady_clock::now();
    bool shown = false;
    const QList<ListedFile> missing = damaged_files(
        install_root, *list,
        [&](int checked, int count) {
            if (!shown && std::chrono::steady_clock::now() - start < SHOWN_CHECK_AFTER)
                return;
            shown = true;
            Q_EMIT notice(u"checking_files"_s, {{u"index"_s, checked}, {u"count"_s, count}});
        },
        CheckDepth::Presence);
    if (shown)
        Q_EMIT notice(QString(), {});
    if (missing.isEmpty())
        return false;
    state.missing = static_cast<int>(missing.size());
    restore_files(entries, latest, *list, list, missing, state, true);
    return true;
}

void UpdaterWorker::restore_files(const QList<UpdateEntry> &entries, const UpdateEntry &latest,
                                  const FileList &list, const std::optional<FileList> &previous,
                                  const QList<ListedFile> &damaged, RunState &state,
                                  bool missing_only)
{
    if (!damaged.isEmpty())
        wait_while_game_runs();
    // Restoring what went missing says so over every phase of it, so the player knows why a
    // game at the latest version fetches anything.
    const auto say = [&](const QString &key, const QVariantMap &params) {
        Q_EMIT phase(key, params);
        if (missing_only)
            Q_EMIT notice(u"restoring_missing_files"_s, {{u"count"_s, state.missing}});
    };

    DownloadCache cache(install_root);
    // Where each damaged file is fetched from: the package of the version that last changed it
    // (the newest package that carries it), or a snapshot, which carries its version's whole
    // tree. Each is bounded by the list: its name and its size.
    QList<std::pair<RepairSource, QList<MemberRange>>> plan;
    QHash<QByteArray, qint64> wanted;
    for (const ListedFile &file : damaged)
        wanted.insert(file.path.toUtf8(), file.size);
    const qint64 directory_limit = repair_directory_limit(list.files().size());
    const int walk =
        static_cast<int>(std::count_if(entries.cbegin(), entries.cend(), [&](const UpdateEntry &e) {
            return e.version <= latest.version;
        }));
    int looked_at = 0;
    for (auto entry = entries.crbegin(); entry != entries.crend() && !wanted.isEmpty(); ++entry) {
        if (entry->version > latest.version)
            continue;
        ++looked_at;
        RepairSource source =
            entry->snapshot
                ? repair_source(*entry, entry->snapshot->filename, entry->snapshot->size,
                                directory_limit, cache, looked_at, walk)
                : repair_source(*entry, entry->filename, entry->size.value_or(0), directory_limit,
                                cache, looked_at, walk);
        const QList<MemberRange> ranges = ranges_in(source, wanted, cache, looked_at, walk);
        for (const MemberRange &range : ranges)
            wanted.remove(range.member.name);
        if (!ranges.isEmpty())
            plan.append({std::move(source), ranges});
        else
            cache.discard_quietly(source.filename);
    }
    if (!wanted.isEmpty()) {
        const QString path = QString::fromUtf8(wanted.cbegin().key());
        throw UpdateError(FailureCode::PackageCorrupted, u"Nenhum pacote contém "_s + path + u"."_s,
                          path);
    }

    std::optional<std::filesystem::path> restored;
    try {
        restored = cache.new_extraction_folder();
        const int count = static_cast<int>(plan.size());
        for (int i = 0; i < count; ++i) {
            const auto &[source, ranges] = plan[i];
            say(u"downloading"_s,
                {{u"file"_s, source.filename}, {u"index"_s, i + 1}, {u"count"_s, count}});
            const std::filesystem::path archive_path =
                members_archive(source.reader, source.filename, ranges, cache);
            say(u"extracting"_s, {{u"file"_s, source.filename}});
            try {
                _safe_extract(archive_path, *restored);
            } catch (const InvalidArchiveError &error) {
                throw UpdateError(FailureCode::PackageCorrupted,
                                  u"ZIP inválido: "_s + source.filename + u": "_s
                                      + QString::fromUtf8(error.what()),
                                  source.filename, QString::fromUtf8(error.what()));
            }
            cache.discard_quietly(source.filename + u".repair.zip"_s);
            cache.discard_quietly(source.filename);
        }
        // Every restored file must be the one the list records before it is put in place.
        const QList<ListedFile> still =
            damaged_files(*restored, FileList(damaged), [](int, int) {});
        if (!still.isEmpty())
            throw UpdateError(FailureCode::PackageCorrupted,
                              u"SHA-256 inválido para "_s + still.first().path + u"."_s,
                              still.first().path);
        say(u"installing"_s, {{u"version"_s, latest.version}});
        const KeptFiles kept =
            install_version({.version = latest.version, .unpacked = *restored, .list = list},
                            install_root, previous, &records_);
        state.kept.changed += kept.changed;
        state.kept.moved_aside += kept.moved_aside;
    } catch (...) {
        if (restored)
            cache.remove_extraction_folder(*restored);
        for (const auto &[source, ranges] : plan)
            cache.discard_quietly(source.filename + u".repair.zip"_s);
        throw;
    }
    cache.remove_extraction_folder(*restored);
    cache.remove_quietly();
    if (missing_only)
        Q_EMIT notice(QString(), {});
    Q_EMIT metrics(100, 0.0, 0.0, 0.0, static_cast<int>(plan.size()),
                   static_cast<int>(plan.size()));
}

QString UpdaterWorker::closing_line(const RunState &state, int from,
                                    std::optional<qint64> full_packages,
                                    const UpdateError *failure) const
{
    QString kept;
    if (state.checked > 0 || force_repair)
        kept += u"; checked %1 file(s), restored %2"_s.arg(state.checked).arg(state.restored);
    if (state.missing > 0)
        kept += u"; restored %1 missing file(s)"_s.arg(state.missing);
    if (!state.kept.changed.isEmpty())
        kept += u"; kept %1 dropped file(s) the player changed (%2)"_s.arg(
            QString::number(state.kept.changed.size()), state.kept.changed.join(u", "_s));
    if (!state.kept.moved_aside.isEmpty())
        kept += u"; moved %1 aside (%2)"_s.arg(QString::number(state.kept.moved_aside.size()),
                                               state.kept.moved_aside.join(u", "_s));
    const QString outcome =
        failure         ? u"failed (%1) at %2"_s.arg(failure->code()).arg(state.local_version)
        : state.updated ? u"installed %1"_s.arg(state.local_version)
                        : u"up to date"_s;
    return u"update run: version %1, latest %2, %3; fetched %4 bytes, %5 of them packages; full "
           "packages %6"_s.arg(from)
               .arg(state.latest_version > 0 ? QString::number(state.latest_version) : u"unknown"_s)
               .arg(outcome)
               .arg(opener ? opener->received_bytes() : 0)
               .arg(fetcher_ ? fetcher_->downloaded_bytes() : 0)
               .arg(full_packages ? QString::number(*full_packages) + u" bytes"_s
                                  : u"of unknown size"_s)
           + kept;
}

void UpdaterWorker::conclude(const RunState &state, int from, std::optional<qint64> full_packages,
                             const UpdateError *failure, bool updated)
{
    const QString closing = closing_line(state, from, full_packages, failure);
    qCInfo(run_figures).noquote() << closing;
    const QString file = failure ? failure->file() : QString();
    const QString system_error = failure ? failure->system_error() : QString();
    if (write_last_run_) {
        QStringList lines{closing};
        if (failure) {
            lines.append(u"code: "_s + failure->code());
            if (!file.isEmpty())
                lines.append(u"file: "_s + file);
            if (!system_error.isEmpty())
                lines.append(u"system error: "_s + system_error);
        }
        try {
            write_last_run(records_.last_run_file, lines);
        } catch (const std::filesystem::filesystem_error &) {
            // What support is told never changes how the run ends.
        }
    }
    Q_EMIT report(closing, file, system_error);
    if (!failure) {
        Q_EMIT finished(true, updated, QString(), state.local_version);
        return;
    }
    // What the player is told beside the code: the sources are being updated, not broken, they
    // serve what no trusted key signed, or another program holds a file of the install.
    if (!closing_notice_.isEmpty())
        Q_EMIT notice(closing_notice_, closing_notice_params_);
    Q_EMIT finished(false, state.updated, failure->code(), state.local_version);
}

void UpdaterWorker::run()
{
    RunState state;
    try {
        state.local_version = read_local_version(local_version_file);
    } catch (const std::filesystem::filesystem_error &error) {
        const UpdateError failure = file_system_failure(FailureCode::InstallFailed,
                                                        u"Falha ao ler a versão local: "_s
                                                            + QString::fromLocal8Bit(error.what()),
                                                        error, install_root);
        conclude(state, 0, std::nullopt, &failure, false);
        return;
    }

    const int from = state.local_version;
    std::optional<qint64> full_packages; // known once the index is read
    std::optional<UpdateError> failure;
    try {
        Q_EMIT phase(u"connecting"_s, {});
        const ManifestSource source = _load_manifest();
        // Without keys no statement covers the index: unless it lists its files, it is a plain
        // directory's, whose packages take the plain road, with no size to bound them and no
        // range asked.
        const QList<UpdateEntry> entries = parse_updates(
            source.manifest_text,
            public_keys_.isEmpty() ? IndexReading::PlainUnlessListed : IndexReading::Whole);
        // Signed indexes cover the packages only through their digests, and bound them only
        // through their sizes.
        for (const UpdateEntry &entry : public_keys_.isEmpty() ? QList<UpdateEntry>() : entries) {
            if (!entry.has_sha256() || !entry.size) {
                throw UpdateError(FailureCode::ManifestInvalid,
                                  u"Updates.xml assinado possui uma entrada sem "_s
                                      + (entry.has_sha256() ? u"size."_s : u"sha256."_s),
                                  entry.filename);
            }
        }
        state.latest_version =
            parse_version_text(source.version_text).value_or(entries.last().version);
        Q_EMIT versions(state.local_version, state.latest_version);

        const bool listed =
            std::any_of(entries.cbegin(), entries.cend(),
                        [&](const UpdateEntry &e) { return e.version == state.latest_version; });
        if (state.latest_version > state.local_version && !listed) {
            throw UpdateError(FailureCode::UpdateConfigurationError,
                              u"A versão "_s + QString::number(state.latest_version)
                                  + u" está no version.txt, mas não existe no Updates.xml."_s,
                              u"version.txt"_s);
        }
        // A directory that lists its files is repaired by checking them: only what is missing
        // or damaged is fetched again.
        const auto latest =
            std::find_if(entries.cbegin(), entries.cend(),
                         [&](const UpdateEntry &e) { return e.version == state.latest_version; });
        if (force_repair && latest != entries.cend() && latest->files) {
            full_packages =
                full_package_bytes(entries, state.local_version, state.latest_version, true);
            repair_by_check(entries, *latest, state);
            conclude(state, from, full_packages, nullptr, state.updated);
            return;
        }
        const QList<UpdateEntry> queue =
            cheapest_path(entries, state.local_version, state.latest_version, force_repair);
        full_packages =
            full_package_bytes(entries, state.local_version, state.latest_version, force_repair);
        if (queue.isEmpty()) {
            // A listed install is up to date only with every listed file in place: what went
            // missing is fetched again by range, as the repair does. A file that is there at
            // another size may be the player's edit and waits for a repair the player asks for.
            if (state.local_version != state.latest_version || latest == entries.cend()
                || !latest->files || !restore_missing(entries, *latest, state))
                Q_EMIT metrics(100, 0.0, 0.0, 0.0, 0, 0);
            DownloadCache::remove_quietly(install_root);
            Q_EMIT phase(u"up_to_date"_s, {});
            conclude(state, from, full_packages, nullptr, false);
            return;
        }
        install_queue(queue, entries, state);
    } catch (const UpdateError &error) {
        failure = error;
    } catch (const FileHeldError &error) {
        failure = file_system_failure(FailureCode::InstallFailed,
                                      QString::fromLocal8Bit(error.what()), error, install_root);
        closing_notice_ = u"file_in_use"_s;
        closing_notice_params_ = {
            {u"file"_s,
             fs::to_qstring(error.path1().lexically_relative(install_root).generic_u16string())}};
    } catch (const std::filesystem::filesystem_error &error) {
        failure = file_system_failure(FailureCode::InstallFailed,
                                      QString::fromLocal8Bit(error.what()), error, install_root);
    } catch (...) {
        failure = UpdateError(FailureCode::UnexpectedError);
    }
    conclude(state, from, full_packages, failure ? &*failure : nullptr, true);
}

} // namespace updater
