#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "updater/fetch/http_client.h"
#include "updater/fetch/source_fetcher.h"
#include "updater/formats/file_list.h"
#include "updater/formats/patch.h"
#include "updater/formats/repair_ranges.h"
#include "updater/formats/update_entry.h"
#include "updater/formats/zip_directory.h"
#include "updater/install/dropped_files.h"
#include "updater/install/install_records.h"
#include "updater/install/patch_install.h"
#include "updater/update_error.h"

namespace updater {

class ArrivingPackage;
class DownloadCache;

// A package as a repair reads it: by range from the server, or from a download of it.
struct PackageReader {
    qint64 size = 0;
    // Hands `sink` bytes `first` to `first + length` as they come; false when they cannot be
    // had this way.
    std::function<bool(qint64 first, qint64 length,
                       const std::function<void(QByteArrayView)> &sink)>
        read;
};

// The end of a package from its central directory on, its end records included, and never less
// than its last ZIP_TAIL_SIZE bytes.
struct PackageEnd {
    qint64 offset = 0;
    QByteArray bytes = {};
};

// The end of the package `reader` reads; nothing when it cannot be had this way, holds
// anything but the directory and the end records, or its directory passes
// READ_AHEAD_DIRECTORY_LIMIT.
std::optional<PackageEnd> package_end(const PackageReader &reader);

// A package of this many bytes or more, whose digest and file list the index names, is unpacked
// while it downloads when its source serves ranges and its end is that list.
inline constexpr qint64 UNPACK_WHILE_DOWNLOADING_FROM = 16 * 1024 * 1024;
// Nor when its central directory is larger than this: so many members are small ones, unpacked
// in a moment once the package is complete, and read ahead the directory would be held beside
// libzip's own copy of it all through the download.
inline constexpr qint64 READ_AHEAD_DIRECTORY_LIMIT = 1024 * 1024;

// The queue's progress while package `index` of `count` downloads, 0 to 99.
// A few seconds of silence from the update server, and the player is told the launcher waits.
inline constexpr std::chrono::seconds WAITING_NOTICE{5};
// A keyed source caught mid-publication or behind a stale cache is asked again this often, for
// this long: the last ask comes a minute after the first that carried the minute's query.
inline constexpr std::chrono::seconds BEHIND_RETRY_WAIT{10};
inline constexpr std::chrono::seconds BEHIND_PATIENCE{70};
// A check of the listed files at the start is shown once it has lasted this long.
inline constexpr std::chrono::milliseconds SHOWN_CHECK_AFTER{1000};
// While the game runs from the install, a run with something to install looks this often
// whether it has ended.
inline constexpr std::chrono::seconds GAME_RUNNING_POLL{1};

int overall_percent(int index, int count, qint64 received, qint64 expected_size);

// Carries one update run on its own thread and reports it through its signals; every run ends
// with exactly one `finished`, its last signal. Created without a parent, moved to its thread,
// started by the thread's `started`.
class UpdaterWorker : public QObject {
    Q_OBJECT

public:
    // Throws UpdateError "update_configuration_error" for an empty list of sources.
    UpdaterWorker(const QStringList &base_urls, const std::filesystem::path &local_version_file,
                  const std::filesystem::path &install_root, bool force_repair = false);
    ~UpdaterWorker() override;

    // Bounds connecting and each wait for data; REQUEST_TIMEOUT_SECONDS unless changed before
    // the run starts.
    void set_request_timeout(std::chrono::milliseconds timeout) { request_timeout_ = timeout; }

    // The least a transfer must bring per window; ThroughputFloor's values unless changed before
    // the run starts.
    void set_throughput_floor(ThroughputFloor floor) { throughput_floor_ = floor; }

    // How long a request may wait without a byte before the notice "waiting_for_server" says so;
    // WAITING_NOTICE unless changed before the run starts.
    void set_waiting_notice(std::chrono::milliseconds after) { waiting_notice_ = after; }

    // The least size of a package unpacked while it downloads; UNPACK_WHILE_DOWNLOADING_FROM
    // unless changed before the run starts.
    void set_unpack_while_downloading_from(qint64 bytes) { unpack_while_downloading_from_ = bytes; }

    // With keys, a source whose statement does not cover the index it served, or that answers
    // 404 for a file its index names, is asked again every `wait` until `patience` has passed
    // since it was first found behind; BEHIND_RETRY_WAIT and BEHIND_PATIENCE unless changed
    // before the run starts.
    void set_behind_patience(std::chrono::milliseconds wait, std::chrono::milliseconds patience)
    {
        behind_wait_ = wait;
        behind_patience_ = patience;
    }

    // The game's program, which must not run while files of the install change: a run with
    // something to install waits for it to end before it fetches anything of a version, saying
    // "game_running" on its notice. Not watched unless set before the run starts.
    void set_game_program(const std::filesystem::path &program) { game_program_ = program; }

    // With keys, "Updates.xml" and "version.txt" count only with a publication statement signed
    // by one of them that covers both, has not expired, is not older than the newest one this
    // install has seen and is signed by no key before that one's in `keys` (the order they were
    // rotated in); and every manifest entry must carry a digest and a size.
    void set_update_public_keys(const QList<QByteArray> &keys) { public_keys_ = keys; }

    // Whether the run leaves what support is told of it in the install's last-run record
    // (InstallRecords::last_run_file); off unless set before the run starts, as the build's
    // LAST_RUN_FILE decides for players.
    void set_last_run_file(bool write) { write_last_run_ = write; }

    struct ManifestSource {
        QString base_url;
        QString manifest_text;
        QString version_text;
    };

    // The launcher's own records and files below the install root, as lists name files: never
    // removed.
    QStringList protected_paths() const;

    ManifestSource _load_manifest();
    QString _read_text_url(const QString &url);
    QStringList _ordered_download_sources() const;
    // `arriving`, when given, is told how far the file is written and abandoned when an attempt
    // fails; the download stops once it gives up.
    void _download(const UpdateEntry &entry, const std::filesystem::path &destination, int index,
                   int count, ArrivingPackage *arriving = nullptr);

    const QStringList base_urls;
    const std::filesystem::path local_version_file;
    const std::filesystem::path install_root;
    QString selected_base_url;
    const bool force_repair;
    std::unique_ptr<HttpClient> opener;

public Q_SLOTS:
    void run();

Q_SIGNALS:
    void phase(const QString &key, const QVariantMap &params);
    void metrics(int percent, double downloaded, double total, double speed, int index, int count);
    void versions(int local, int latest);
    void source_selected(const QString &base_url);
    void finished(bool success, bool updated, const QString &error, int version);
    // What support is told of the run, in English, just before `finished`: its closing line
    // and, for a failure, the file it concerns (a name on the server or a path relative to the
    // install root) and the system's error, each empty when there is none.
    void report(const QString &closing_line, const QString &file, const QString &system_error);
    // A condition beside the phases that the player should know of while it lasts: a key
    // ("waiting_for_server" when no byte has come for a while, "trying_next_source" when a
    // source did not answer and the next is asked, "server_updating" while a source is being
    // published or behind a stale cache and when every source that answered ended so,
    // "update_unverified" when every source that answered served a statement whose signature
    // this build does not trust (a source that sent nothing back counts for neither),
    // "game_running" with `game` while the run waits for the game to be closed,
    // "restoring_missing_files" with `count` while a run that found listed files missing fetches
    // them again, "file_in_use" with `file` (a path below the install root) when the run failed
    // on a file another program holds open) with its parameters, and an empty key when it is
    // over and the phase's own text holds again. Never emitted after `finished`.
    void notice(const QString &key, const QVariantMap &params);

private:
    // What `finished` reports if the run ends now.
    struct RunState {
        int local_version = 0;
        int latest_version = 0;
        bool updated = false;
        KeptFiles kept;   // the player's files the installs left, for the closing line
        int checked = 0;  // files a repair checked
        int restored = 0; // and fetched again
        int missing = 0;  // listed files found missing at the start, and fetched again
    };
    // A package a repair takes files from, with its central directory: read by range from its
    // sources, or from its download, whole and verified.
    struct RepairSource {
        QString filename;
        UpdateEntry whole; // the package as it is downloaded whole
        PackageReader reader;
        bool ranged = false;
        qint64 directory_offset = 0;
        QList<ZipMember> members = {};
    };
    // The package `filename`, of `size` bytes, read by range from the first source that serves
    // each range; a keyed source that lacks it is ridden out when `missing_is_behind`.
    PackageReader ranged_reader(const QString &filename, qint64 size, bool missing_is_behind);
    // The package `filename` of `entry` (its own or its snapshot, of `size` bytes) ready to be
    // read by range, or downloaded whole when the server sends no ranges or its directory
    // cannot be read by range within `directory_limit` bytes.
    RepairSource repair_source(const UpdateEntry &entry, const QString &filename, qint64 size,
                               qint64 directory_limit, DownloadCache &cache, int index, int count);
    // Downloads `source` whole, verified, and reads its directory from the download.
    void download_whole(RepairSource &source, DownloadCache &cache, int index, int count);
    // The ranges of the members of `source` that `listed` names, with the sizes it gives them;
    // a directory read by range that cannot stand makes the package come whole.
    QList<MemberRange> ranges_in(RepairSource &source, const QHash<QByteArray, qint64> &listed,
                                 DownloadCache &cache, int index, int count);
    // Checks every file of `latest`'s list and fetches again only what is missing or damaged.
    void repair_by_check(const QList<UpdateEntry> &entries, const UpdateEntry &latest,
                         RunState &state);
    // Looks whether every file of the installed `latest` list is there, by its metadata alone,
    // and fetches again only what is missing, saying "restoring_missing_files" on the notice;
    // true when it restored any.
    bool restore_missing(const QList<UpdateEntry> &entries, const UpdateEntry &latest,
                         RunState &state);
    // Fetches `damaged`, files of `latest`'s `list`, by range from the newest packages that
    // carry them and installs them as `latest` over `previous`, the installed tree. With
    // `missing_only` the notice says over each phase that missing files are restored.
    void restore_files(const QList<UpdateEntry> &entries, const UpdateEntry &latest,
                       const FileList &list, const std::optional<FileList> &previous,
                       const QList<ListedFile> &damaged, RunState &state, bool missing_only);
    // Returns once the game's program no longer runs, having said so on the notice if it did.
    void wait_while_game_runs();
    // The tree of the installed `version`, when the directory lists it.
    std::optional<FileList> installed_tree(const QList<UpdateEntry> &entries, int version);
    // The list the launcher recorded when it installed `version`, whether or not the index still
    // names it: enough to leave alone what it and the next list record alike, never to remove.
    std::optional<FileList> recorded_tree(int version) const;
    // `entries`: the whole manifest, where the list of the installed version may be found.
    void install_queue(const QList<UpdateEntry> &queue, const QList<UpdateEntry> &entries,
                       RunState &state);
    // `previous`: the file list of the installed version, if known; the entry's own once it is
    // installed. `entries`: the whole manifest.
    void install_package(const UpdateEntry &entry, const QList<UpdateEntry> &entries,
                         DownloadCache &cache, int index, int count, RunState &state,
                         std::optional<FileList> &previous);
    // The list of `entry` (which names one), made from its change list when `previous` is the
    // list of the entry before it and that works, else fetched whole.
    FileList version_list(const UpdateEntry &entry, const QList<UpdateEntry> &entries,
                          const std::optional<FileList> &previous, int installed_version);
    // The complete download of `package`, package `index` of `count`: the one an earlier run
    // left in the cache when it is exactly the package the index names, else fetched.
    std::filesystem::path fetch_package(const UpdateEntry &package, DownloadCache &cache, int index,
                                        int count);
    // Says "extracting", makes a new extraction folder, `extract_dir`, and unpacks the
    // downloaded `package` into it.
    void unpack(const QString &name, const std::filesystem::path &package, DownloadCache &cache,
                std::optional<std::filesystem::path> &extract_dir);
    // Downloads the entry's full package and unpacks it into a new extraction folder,
    // `extract_dir`; while it downloads when it can (download_unpacking): only with `list`, the
    // entry's verified file list. The package is gone once unpacked.
    void fetch_and_unpack(const UpdateEntry &entry, const FileList *list, DownloadCache &cache,
                          std::optional<std::filesystem::path> &extract_dir, int index, int count);
    // Downloads the package whose end is `end`, whose directory is `list`, while it is unpacked
    // into `extract_dir`, each file at most its listed size; false, with no extraction folder
    // left, when what was unpacked cannot stand and the complete, verified package must be
    // unpacked again. Throws as _download, or the extraction's DestinationError, with nothing of
    // the extraction left.
    bool download_unpacking(const UpdateEntry &entry, const PackageEnd &end, const FileList &list,
                            DownloadCache &cache, std::optional<std::filesystem::path> &extract_dir,
                            int index, int count);
    // When the entry has a patch package from `installed_version`, fetches it and makes the
    // version's new files from it in a new extraction folder, `extract_dir`; false, with no
    // extraction folder left, when there is none or it cannot make them here, and the full
    // package must be used.
    // `chain`: the steps before this one in a run across several versions (none by default);
    // `made_by`, when given, receives the index of the patch that made the files.
    bool unpack_patch(const UpdateEntry &entry, DownloadCache &cache,
                      std::optional<std::filesystem::path> &extract_dir, int index, int count,
                      int installed_version, const PatchChain &chain = {},
                      std::optional<PatchIndex> *made_by = nullptr);
    // Installs `queue` of a directory with file lists at once: each step's package or patch is
    // checked against its list and laid over the chain of the steps before it, in the cache,
    // then the last version goes in as one install step. What patches make is read back once,
    // when it is final, or, with `check_every_step`, as each step makes it.
    void install_chain(const QList<UpdateEntry> &queue, const QList<UpdateEntry> &entries,
                       RunState &state, bool check_every_step);
    // One source's try with the query it must carry ("" at first).
    using BehindAttempt = std::function<void(const QString &query)>;
    // Runs `attempt`; with keys, while the source is behind what it published (its statement
    // does not cover its index, or, with `missing_is_behind`, it answers 404), asks again with
    // a query that every player shares within a minute, until the patience runs out.
    void ride_out(bool missing_is_behind, const BehindAttempt &attempt);
    // SourceFetcher::first_serving with each source ridden out; when every source that answered
    // at all ended behind, or unverified, the run's failure is told so on the notice.
    QString serve_first(const QStringList &sources, const QString &name, FailureCode failure_code,
                        const QString &failure_detail, bool missing_is_behind,
                        const std::function<void(const QString &base_url, const QString &url,
                                                 const QString &query)> &attempt);
    // The list a version's entry names, from the first source that serves exactly it.
    FileList fetch_file_list(const FileListReference &reference);
    SourceFetcher &fetcher();
    // An index file, whole.
    FetchedBody read_url(const QString &url);
    // The closing line: what the run fetched from version `from` on, beside what the full
    // packages of the same versions weigh, and what it kept of the player's.
    QString closing_line(const RunState &state, int from, std::optional<qint64> full_packages,
                         const UpdateError *failure) const;
    // Ends the run: the closing line, the last-run record when it is kept, `report`, a closing
    // notice for a failure, then `finished` (`updated` for a success).
    void conclude(const RunState &state, int from, std::optional<qint64> full_packages,
                  const UpdateError *failure, bool updated);
    // Returns what the install is to record of the source's verified publication.
    // `query` rides on the statement's request as on the index's.
    PublicationRecord verify_publication_at(const QString &base_url, const QString &query,
                                            const QByteArray &manifest, const QByteArray &version);

    const InstallRecords records_;
    std::chrono::milliseconds request_timeout_;
    ThroughputFloor throughput_floor_;
    std::chrono::milliseconds waiting_notice_;
    std::chrono::milliseconds behind_wait_;
    std::chrono::milliseconds behind_patience_;
    qint64 unpack_while_downloading_from_ = UNPACK_WHILE_DOWNLOADING_FROM;
    // Set when the last sources asked all failed the same way the player can be told of
    // ("server_updating", "update_unverified"), or the file that stopped the install
    // ("file_in_use"); said as a notice before the failure.
    QString closing_notice_;
    QVariantMap closing_notice_params_;
    std::filesystem::path game_program_;
    QList<QByteArray> public_keys_;
    bool write_last_run_ = false;
    std::unique_ptr<SourceFetcher> fetcher_;
};

} // namespace updater
