#include "commands/check.h"

#include <algorithm>
#include <vector>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "change_lists.h"
#include "commands/leftovers.h"
#include "commands/output.h"
#include "commands/served_check.h"
#include "commands/tree_change.h"
#include "engine_failure.h"
#include "fs/path_text.h"
#include "every_core.h"
#include "history.h"
#include "proof_record.h"
#include "tree_cache.h"
#include "signing_key.h"
#include "static_server.h"
#include "update_directory.h"
#include "updater/formats/patch.h"
#include "updater/formats/publication.h"
#include "updater/formats/sha256.h"
#include "updater/formats/signature.h"
#include "updater/install/dropped_files.h"
#include "updater/install/install_records.h"
#include "updater/install/patch_install.h"
#include "updater/install/safe_extract.h"
#include "updater/install/tree_check.h"
#include "updater/run/run_to_completion.h"
#include "updater/run/update_path.h"
#include "updater/run/updater_worker.h"
#include "updater/update_error.h"

namespace publish::commands {
namespace {

using namespace Qt::Literals::StringLiterals;
using fs::to_path;

// The update directory's files, for the path a problem names.
QStringList folder_files;

void problem(const QString &line)
{
    std::fputs(qPrintable(u"problem: "_s + line + u'\n'), stdout);
    QJsonObject found{{u"message"_s, line}};
    static const QRegularExpression word(u"[^\\s:;,()]+"_s);
    for (auto it = word.globalMatch(line); it.hasNext();) {
        const QString token = it.next().captured(0);
        if (folder_files.contains(token)) {
            found.insert(u"path"_s, token);
            break;
        }
    }
    json_append(u"problems"_s, found);
}

int simulate(const std::filesystem::path &update_dir, const std::filesystem::path &install_root,
             const QList<QByteArray> &keys)
{
    QTemporaryDir scratch;
    if (!scratch.isValid())
        throw std::runtime_error("cannot create a scratch directory");
    const std::filesystem::path copy = to_path(scratch.filePath(u"install"_s));
    std::filesystem::create_directories(copy);
    if (std::filesystem::exists(install_root))
        std::filesystem::copy(install_root, copy, std::filesystem::copy_options::recursive);
    publish::StaticServer server(update_dir);
    if (!server.listen())
        throw std::runtime_error("cannot listen on loopback for the simulated run");

    auto *worker =
        new updater::UpdaterWorker({server.base_url()}, copy / "game" / "update.ini", copy);
    worker->set_update_public_keys(keys);
    const QStringList records = worker->protected_paths();
    QObject::connect(
        worker, &updater::UpdaterWorker::phase, [](const QString &key, const QVariantMap &params) {
            if (key == u"installing" || key == u"up_to_date" || key == u"updated")
                print(u"  simulate: "_s
                      + QString(key + u' ' + params.value(u"version"_s).toString()).trimmed());
        });
    // What a player's launcher built with LAUNCHER_LAST_RUN_FILE leaves for support.
    QJsonObject said;
    QObject::connect(
        worker, &updater::UpdaterWorker::report,
        [&said](const QString &closing, const QString &file, const QString &error) {
            said = {{u"closing_line"_s, closing}, {u"file"_s, file}, {u"system_error"_s, error}};
        });
    const updater::RunOutcome outcome = updater::run_to_completion(worker);
    print(u"  simulate: "_s + said.value(u"closing_line"_s).toString());
    if (!outcome.success) {
        said.insert(u"code"_s, outcome.error);
        json_set(u"simulate"_s, said);
        problem(u"a simulated update run from %1 failed: %2"_s.arg(
            fs::to_qstring(install_root),
            failure_sentence(outcome.error, said.value(u"file"_s).toString(),
                             said.value(u"system_error"_s).toString())));
        return 1;
    }
    // What the run did to the game's files, seen from the outside; the launcher's own records
    // change on every run.
    const auto game_files = [&](const std::filesystem::path &root) {
        QStringList names =
            std::filesystem::exists(root) ? publish::files_below(root) : QStringList();
        names.removeIf(
            [&](const QString &name) { return updater::is_protected_path(name, records); });
        return names;
    };
    const QStringList after = game_files(copy);
    const QStringList before = game_files(install_root);
    int added = 0;
    int replaced = 0;
    for (const QString &name : after) {
        if (!before.contains(name))
            ++added;
        else if (updater::sha256_of_file(copy / to_path(name))
                 != updater::sha256_of_file(install_root / to_path(name)))
            ++replaced;
    }
    const auto removed = std::count_if(before.cbegin(), before.cend(),
                                       [&](const QString &name) { return !after.contains(name); });
    json_set(u"simulate"_s, QJsonObject{{u"added"_s, added},
                                        {u"replaced"_s, replaced},
                                        {u"removed"_s, static_cast<int>(removed)},
                                        {u"version"_s, outcome.version},
                                        {u"files"_s, static_cast<int>(after.size())},
                                        {u"closing_line"_s, said.value(u"closing_line"_s)}});
    print(u"  simulate: %1 file(s) added, %2 replaced, %3 removed"_s.arg(added).arg(replaced).arg(
        removed));
    print(u"  simulate: the install ends at version %1 with %2 file(s)"_s.arg(outcome.version)
              .arg(after.size()));
    return 0;
}

// The digests of the folder's packages, patches, snapshots, lists and change lists, each file
// hashed once per run, on every core.
QHash<QString, updater::Sha256Digest> digests;

// Hashes each of `names` in `update_dir` that is a file, on every core, into `digests`.
void hash_files(const std::filesystem::path &update_dir, const QStringList &names)
{
    std::vector<std::optional<updater::Sha256Digest>> found(static_cast<size_t>(names.size()));
    publish::on_every_core(names.size(), [&](qsizetype i) {
        const std::filesystem::path file = update_dir / to_path(names[i]);
        std::error_code error;
        if (!std::filesystem::is_regular_file(file, error))
            return;
        try {
            found[static_cast<size_t>(i)] = updater::sha256_of_file(file);
        } catch (const std::exception &) {
            // Unreadable: the entry that names it says so.
        }
    });
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (found[static_cast<size_t>(i)])
            digests.insert(names[i], *found[static_cast<size_t>(i)]);
    }
}

// Whether `package` is there and is the file an entry names by its digest and size.
bool is_named_file(const std::filesystem::path &package, const updater::Sha256Digest &sha256,
                   qint64 size)
{
    const QString name = fs::to_qstring(package.filename());
    if (!std::filesystem::is_regular_file(package)
        || static_cast<qint64>(std::filesystem::file_size(package)) != size)
        return false;
    const auto known = digests.constFind(name);
    return (known != digests.constEnd() ? *known : updater::sha256_of_file(package)) == sha256;
}

// What is wrong with the patch package of `entry` applied to `base`, the tree of the version it
// applies to: it must be the file the entry names, and make the files as the version's `list`
// records them. Empty when nothing is.
QString patch_fault(const std::filesystem::path &update_dir, const updater::UpdateEntry &entry,
                    const std::optional<updater::FileList> &list, const std::filesystem::path &base)
{
    const std::filesystem::path package = update_dir / to_path(entry.patch->filename);
    if (!is_named_file(package, entry.patch->sha256, entry.patch->size))
        return u"is missing or not the file the index names"_s;
    QTemporaryDir scratch;
    if (!scratch.isValid())
        throw std::runtime_error("cannot create a scratch directory");
    const std::filesystem::path unpacked = to_path(scratch.path());
    try {
        updater::_safe_extract(package, unpacked);
        QFile index_file(fs::to_qstring(unpacked / updater::PATCH_INDEX_MEMBER));
        const std::optional<updater::PatchIndex> index =
            index_file.open(QIODevice::ReadOnly) ? updater::parse_patch_index(index_file.readAll())
                                                 : std::nullopt;
        index_file.close();
        if (!index)
            return u"has no readable index"_s;
        updater::apply_patch_tree(unpacked, base, entry.patch->from);
        // Each result was checked against the patch's own record as it was made; the record
        // must be the version's.
        for (const updater::PatchedFile &file : index->files) {
            const std::optional<updater::ListedFile> listed =
                list ? list->find(file.path) : std::nullopt;
            if (list
                && (!listed || listed->sha256 != file.result_sha256
                    || listed->size != file.result_size))
                return u"makes %1 otherwise than the version's file list records"_s.arg(file.path);
        }
    } catch (const updater::PatchRoomError &) {
        throw; // the tool's own drive is full: nothing is known of the patch
    } catch (const std::exception &error) {
        return u"cannot be applied: "_s + QString::fromUtf8(error.what());
    }
    return {};
}

// What is wrong with the snapshot of `entry`: it must be the file the index names and hold
// exactly the version's tree as its `list` records it. Empty when nothing is.
QString snapshot_fault(const std::filesystem::path &update_dir, const updater::UpdateEntry &entry,
                       const updater::FileList &list)
{
    const std::filesystem::path package = update_dir / to_path(entry.snapshot->filename);
    if (!is_named_file(package, entry.snapshot->sha256, entry.snapshot->size))
        return u"is missing or not the file the index names"_s;
    QTemporaryDir scratch;
    if (!scratch.isValid())
        throw std::runtime_error("cannot create a scratch directory");
    try {
        updater::_safe_extract(package, to_path(scratch.path()));
    } catch (const std::exception &error) {
        return u"cannot be unpacked: "_s + QString::fromUtf8(error.what());
    }
    const QString difference = first_difference(
        list, publish::list_of_tree(to_path(scratch.path()),
                                    publish::files_below(to_path(scratch.path()))));
    return difference.isEmpty() ? QString() : u"is not the version's tree: "_s + difference;
}

// Reports what is wrong with the change list of `entry`, whose list is `list`, after the
// version whose list is `before`. Returns the number of problems.
int check_change_list(const std::filesystem::path &update_dir, const updater::UpdateEntry &entry,
                      const std::optional<updater::FileList> &before,
                      const std::optional<updater::FileList> &list)
{
    if (!entry.changes)
        return 0;
    const QString fault = list ? publish::change_list_fault(update_dir, entry, before, *list)
                               : u"stands without a file list to make"_s;
    if (fault.isEmpty())
        return 0;
    problem(u"version %1: its change list %2 %3"_s.arg(entry.version)
                .arg(entry.changes->filename, fault));
    return 1;
}

// What a run of check proved, beside what earlier runs had.
struct Proofs {
    const publish::ProofRecord &record;
    bool full = false;          // prove everything again, whatever the record holds
    QSet<QByteArray> claims;    // what holds now: proven in this run or before
    QList<int> proven_versions; // versions whose tree this run proved
    std::optional<std::pair<QByteArray, updater::FileListReference>> tree;

    bool held(const QByteArray &claim) const { return !full && record.holds(claim); }
};

// Proves the files of every version's list, snapshot and patch that the record does not hold:
// installs the history in a scratch folder from the last tree proven before (which the cache
// keeps) or from nothing, and compares each version's list with what it leaves, every snapshot
// with its version's list and every patch with what it makes from the tree it applies to.
// Returns the number of problems.
int check_lists(const std::filesystem::path &update_dir, const QList<updater::UpdateEntry> &entries,
                const QHash<int, updater::Sha256Digest> &packages, Proofs &proofs)
{
    const auto unlisted =
        std::count_if(entries.cbegin(), entries.cend(),
                      [](const updater::UpdateEntry &e) { return !e.files.has_value(); });
    if (unlisted != 0) {
        print(u"warning: %1 version(s) carry no file list, so launchers cannot remove what a "
              "version drops; the next add records them"_s.arg(unlisted));
    }
    if (unlisted == entries.size())
        return 0;
    int problems = 0;
    // A change list needs no history: it makes its version's list from the one before. The two
    // lists are read only for a change list no claim covers.
    const auto list_of = [&](const updater::UpdateEntry &entry) {
        std::optional<updater::FileList> list;
        try {
            if (entry.files)
                list = publish::read_list(update_dir, *entry.files);
        } catch (const std::exception &) {
            // The list's own fault is reported where the history is installed.
        }
        return list;
    };
    std::optional<updater::FileList> list_before; // the list of the entry before, once read
    qsizetype read_before = -1;                   // the entry whose list `list_before` is
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const updater::UpdateEntry &entry = entries[i];
        if (!entry.changes)
            continue;
        std::optional<QByteArray> claim;
        if (i > 0 && entries[i - 1].files && entry.files) {
            claim = publish::ProofRecord::changes_claim(entry.changes->sha256,
                                                        *entries[i - 1].files, *entry.files);
            if (is_named_file(update_dir / to_path(entry.changes->filename), entry.changes->sha256,
                              entry.changes->size)
                && proofs.held(*claim)) {
                proofs.claims.insert(*claim);
                continue;
            }
        }
        if (read_before != i - 1)
            list_before = i > 0 ? list_of(entries[i - 1]) : std::nullopt;
        std::optional<updater::FileList> list = list_of(entry);
        if (!entry.files || list) {
            const int found = check_change_list(update_dir, entry, list_before, list);
            if (found == 0 && claim)
                proofs.claims.insert(*claim);
            problems += found;
        }
        list_before = std::move(list);
        read_before = i;
    }
    // Each version's claim stands for its package and list and every earlier one's.
    QHash<int, QByteArray> claim_of;
    QByteArray before;
    for (const updater::UpdateEntry &entry : entries) {
        const auto package = packages.constFind(entry.version);
        if (package == packages.constEnd())
            throw std::runtime_error("version " + std::to_string(entry.version)
                                     + " has no package to prove");
        before = publish::ProofRecord::version_claim(before, *package, entry.files);
        claim_of.insert(entry.version, before);
    }
    const auto patch_claim = [&](const updater::UpdateEntry &later) {
        return publish::ProofRecord::patch_claim(later.patch->sha256,
                                                 claim_of.value(later.patch->from), later.files);
    };
    // A snapshot needs no history: it holds its version's list or does not.
    for (const updater::UpdateEntry &entry : entries) {
        if (!entry.snapshot || !entry.files)
            continue;
        const QByteArray claim =
            publish::ProofRecord::snapshot_claim(entry.snapshot->sha256, *entry.files);
        const bool named = is_named_file(update_dir / to_path(entry.snapshot->filename),
                                         entry.snapshot->sha256, entry.snapshot->size);
        if (named && proofs.held(claim)) {
            proofs.claims.insert(claim);
            continue;
        }
        const QString fault =
            snapshot_fault(update_dir, entry, publish::read_list(update_dir, *entry.files));
        if (!fault.isEmpty()) {
            problem(u"version %1: its snapshot %2 %3"_s.arg(entry.version)
                        .arg(entry.snapshot->filename, fault));
            ++problems;
        } else {
            proofs.claims.insert(claim);
        }
    }

    // The start: the latest tree proven before whose files the cache keeps, when every patch
    // still to prove applies to it or to a later version.
    qsizetype start = -1;
    if (!proofs.full && proofs.record.tree()) {
        for (qsizetype i = entries.size() - 1; i >= 0; --i) {
            if (claim_of.value(entries[i].version) == proofs.record.tree()->first
                && proofs.record.holds(proofs.record.tree()->first)
                && entries[i].files == proofs.record.tree()->second) {
                start = i;
                break;
            }
        }
    }
    const auto patch_to_prove = [&](const updater::UpdateEntry &later) {
        return later.patch
               && std::any_of(entries.cbegin(), entries.cend(),
                              [&](const auto &e) { return updater::takes_patch(later, e.version); })
               && !(is_named_file(update_dir / to_path(later.patch->filename), later.patch->sha256,
                                  later.patch->size)
                    && proofs.held(patch_claim(later)));
    };
    // What was proven before stays proven, whatever tree this run installs.
    for (const updater::UpdateEntry &entry : entries) {
        if (entry.patch && !patch_to_prove(entry))
            proofs.claims.insert(patch_claim(entry));
    }
    for (qsizetype i = 0; start >= 0 && i < entries.size(); ++i) {
        if (patch_to_prove(entries[i]) && entries[i].patch->from < entries[start].version)
            start = -1;
    }
    // Everything proven before: no tree is needed.
    if (start == entries.size() - 1
        && std::none_of(entries.cbegin(), entries.cend(), patch_to_prove)) {
        for (const updater::UpdateEntry &entry : entries)
            proofs.claims.insert(claim_of.value(entry.version));
        proofs.tree = proofs.record.tree();
        return problems;
    }
    QTemporaryDir scratch;
    if (!scratch.isValid())
        throw std::runtime_error("cannot create a scratch directory");
    const std::filesystem::path tree = to_path(scratch.filePath(u"tree"_s));
    std::filesystem::create_directories(tree);
    publish::TreeCache cache(update_dir);
    publish::InstalledAlready already;
    if (start >= 0) {
        const updater::FileList list = publish::read_list(update_dir, *entries[start].files);
        bool copied = false;
        try {
            copied = cache.copy_to(list, tree);
        } catch (const std::filesystem::filesystem_error &) {
            // An add running meanwhile let go of a file: the history is installed instead.
        }
        if (copied) {
            already = {entries[start].version, list};
            for (qsizetype i = 0; i <= start; ++i)
                proofs.claims.insert(claim_of.value(entries[i].version));
        } else {
            std::filesystem::remove_all(tree);
            std::filesystem::create_directories(tree);
        }
    }
    std::optional<updater::FileList> previous = already.list;
    bool prefix_proven = true; // every version so far left its list
    // The patches from the version whose tree `installed` holds.
    const auto prove_patches = [&](int version, const std::filesystem::path &installed) {
        for (const updater::UpdateEntry &later : entries) {
            if (!updater::takes_patch(later, version))
                continue;
            if (!patch_to_prove(later)) {
                proofs.claims.insert(patch_claim(later));
                continue;
            }
            const QString fault = patch_fault(
                update_dir, later,
                later.files ? std::optional(publish::read_list(update_dir, *later.files))
                            : std::nullopt,
                installed);
            if (!fault.isEmpty()) {
                problem(u"version %1: its patch %2 %3"_s.arg(later.version)
                            .arg(later.patch->filename, fault));
                ++problems;
            } else if (prefix_proven) {
                proofs.claims.insert(patch_claim(later));
            }
        }
    };
    try {
        if (already.version != 0)
            prove_patches(already.version, tree);
        publish::install_history(
            update_dir, entries, entries.last().version, tree, to_path(scratch.path()),
            [&](const updater::UpdateEntry &entry, const std::optional<updater::FileList> &list,
                const std::filesystem::path &installed) {
                if (previous && list)
                    warn_of_dropped_launcher_files(dropped_between(*previous, *list),
                                                   entry.version);
                previous = list;
                // The tree of this version is the base of every patch from it.
                prove_patches(entry.version, installed);
                if (list) {
                    const QList<updater::ListedFile> damaged =
                        updater::damaged_files(installed, *list, [](int, int) {});
                    for (const updater::ListedFile &file : damaged) {
                        problem(u"version %1: its file list names %2, which installing the "
                                "history does not leave as listed"_s.arg(entry.version)
                                    .arg(file.path));
                        ++problems;
                    }
                    prefix_proven = prefix_proven && damaged.isEmpty();
                }
                if (prefix_proven) {
                    proofs.claims.insert(claim_of.value(entry.version));
                    proofs.proven_versions.append(entry.version);
                }
            },
            already);
    } catch (const std::exception &error) {
        problem(QString::fromUtf8(error.what()));
        ++problems;
        prefix_proven = false;
    }
    // The next run starts from this tree: the cache keeps its files.
    if (prefix_proven && entries.last().files) {
        try {
            cache.take(tree, publish::read_list(update_dir, *entries.last().files));
            proofs.tree = {{claim_of.value(entries.last().version), *entries.last().files}};
        } catch (const std::exception &) {
            // Without the files kept, the next check installs the history again.
        }
    }
    return problems;
}

// What launchers at a few versions fetch to reach the latest, by the signed sizes they choose
// by, beside the full packages of the same versions: where patches and snapshots pay.
void print_paths(const QList<updater::UpdateEntry> &entries, int latest)
{
    if (std::any_of(entries.cbegin(), entries.cend(),
                    [](const updater::UpdateEntry &entry) { return !entry.size; }))
        return;
    // A fresh install, and the five versions before the latest.
    QList<int> starts{0};
    for (auto it = entries.crbegin(); it != entries.crend() && starts.size() < 6; ++it) {
        if (it->version < latest)
            starts.insert(1, it->version);
    }
    print(u"what a launcher fetches to reach version %1:"_s.arg(latest));
    for (const int start : starts) {
        const QList<updater::UpdateEntry> path =
            updater::cheapest_path(entries, start, latest, false);
        int patches = 0;
        int snapshots = 0;
        int before = start;
        for (const updater::UpdateEntry &step : path) {
            patches += updater::takes_patch(step, before) ? 1 : 0;
            snapshots += step.snapshot && step.snapshot->filename == step.filename ? 1 : 0;
            before = step.version;
        }
        const qsizetype packages = path.size() - patches - snapshots;
        QStringList kinds;
        if (snapshots > 0)
            kinds.append(u"%1 snapshot"_s.arg(snapshots));
        if (patches > 0)
            kinds.append(u"%1 patch(es)"_s.arg(patches));
        if (packages > 0)
            kinds.append(u"%1 package(s)"_s.arg(packages));
        json_append(u"paths"_s,
                    QJsonObject{{u"from"_s, start},
                                {u"bytes"_s, updater::path_bytes(path, start)},
                                {u"full_package_bytes"_s,
                                 *updater::full_package_bytes(entries, start, latest, false)}});
        print(u"  from %1: %2 bytes in %3; the full packages: %4 bytes"_s
                  .arg(start == 0 ? u"nothing"_s : u"version "_s + QString::number(start))
                  .arg(updater::path_bytes(path, start))
                  .arg(kinds.join(u", "_s))
                  .arg(*updater::full_package_bytes(entries, start, latest, false)));
    }
}

} // namespace

int check(const Arguments &arguments)
{
    if (arguments.positional.size() != 1)
        return usage(arguments);
    const std::filesystem::path update_dir = to_path(arguments.positional[0]);
    QList<QByteArray> keys = pinned_keys(arguments);

    folder_files.clear();
    std::error_code listing_error;
    for (const auto &item : std::filesystem::directory_iterator(update_dir, listing_error))
        folder_files.append(fs::to_qstring(item.path().filename()));
    int problems = 0;
    auto report = [&](const QString &line) {
        problem(line);
        ++problems;
    };
    const std::optional<QByteArray> manifest = read_file(update_dir / "Updates.xml");
    const std::optional<QByteArray> version_bytes = read_file(update_dir / "version.txt");
    if (!manifest) {
        problem(u"Updates.xml is missing or unreadable"_s);
        return 1;
    }
    if (!version_bytes)
        report(u"version.txt is missing or unreadable"_s);
    const QString name = QString::fromLatin1(updater::PUBLICATION_FILE);
    const std::optional<QByteArray> statement = read_file(update_dir / updater::PUBLICATION_FILE);
    const bool pinned = !keys.isEmpty();
    if ((pinned || statement) && version_bytes) {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        if (!statement) {
            report(name + u" is missing"_s);
        } else {
            try {
                // Without a key given, the statement's own key: that proves the signature whole,
                // not that launchers trust the key.
                if (!pinned)
                    keys.append(updater::parse_publication(*statement).key);
                // Checked without the players' day of grace: an operator should not lean on it.
                const updater::Publication publication =
                    updater::verify_publication(*statement, keys, *manifest, *version_bytes,
                                                now.addSecs(updater::EXPIRY_GRACE_SECONDS));
                print(pinned ? u"The publication is signed by the key %1."_s.arg(
                          QString::fromLatin1(publication.key.toBase64()))
                             : u"The publication is signed by the key it names, %1; give "
                               "--public-key with the key your launchers are built with to check "
                               "that it is that one."_s.arg(
                                   QString::fromLatin1(publication.key.toBase64())));
                json_set(u"signed_by"_s, QString::fromLatin1(publication.key.toBase64()));
                json_set(u"key_pinned"_s, pinned);
                if (publication.expires
                    && *publication.expires < now.addDays(publish::RENEWAL_MARGIN_DAYS)) {
                    print(u"warning: the publication expires on %1; renew it with "
                          "brennoch-publish resign"_s.arg(
                              publication.expires->toString(Qt::ISODate)));
                } else if (!publication.expires) {
                    print(u"warning: the publication never expires, so an old one can be "
                          "replayed for ever to a player who never saw a newer one; sign it "
                          "with brennoch-publish resign, which makes it run out in %1 days"_s.arg(
                              publish::DEFAULT_EXPIRY_DAYS));
                }
            } catch (const updater::PublicationError &error) {
                report(name + u": "_s + QString::fromUtf8(error.what())
                       + u"; sign the folder again with brennoch-publish resign"_s);
            }
        }
    }
    publish::UpdateIndex index;
    try {
        index = publish::read_index(update_dir);
    } catch (const std::exception &error) {
        problem(QString::fromUtf8(error.what()));
        return 1;
    }
    const int highest = index.entries.last().version;
    if (version_bytes && !index.latest)
        report(u"version.txt holds no version; launchers would take %1 from Updates.xml"_s.arg(
            highest));
    if (index.latest && *index.latest > highest)
        report(u"version.txt names %1, which Updates.xml lacks"_s.arg(*index.latest));

    // Every package, patch, snapshot, list and change list is hashed on every core, every run: a
    // proof stands for the digests it was made from.
    QStringList named;
    for (const updater::UpdateEntry &entry : index.entries) {
        named.append(entry.filename);
        if (entry.patch)
            named.append(entry.patch->filename);
        if (entry.snapshot)
            named.append(entry.snapshot->filename);
        if (entry.files)
            named.append(entry.files->filename);
        if (entry.changes)
            named.append(entry.changes->filename);
    }
    named.removeDuplicates();
    digests.clear();
    hash_files(update_dir, named);
    // A list launchers would refuse, whatever an earlier check proved of the one it replaced.
    for (const updater::UpdateEntry &entry : index.entries) {
        if (entry.files
            && !is_named_file(update_dir / to_path(entry.files->filename), entry.files->sha256,
                              entry.files->size))
            report(u"version %1: its file list %2 is missing or not the file the index names"_s
                       .arg(entry.version)
                       .arg(entry.files->filename));
    }
    const publish::ProofRecord record(update_dir);
    Proofs proofs{record, arguments.flags.contains(u"full"_s), {}, {}, {}};
    QHash<int, updater::Sha256Digest> package_digests;
    QList<const updater::UpdateEntry *> to_unpack;
    for (const updater::UpdateEntry &entry : index.entries) {
        const std::filesystem::path package = update_dir / to_path(entry.filename);
        const QString label = u"%1 (version %2)"_s.arg(entry.filename).arg(entry.version);
        if (!std::filesystem::is_regular_file(package)) {
            report(label + u": the package is missing"_s);
            continue;
        }
        const auto digest = digests.constFind(entry.filename);
        if (digest == digests.constEnd()) {
            report(label + u": the package cannot be read"_s);
            continue;
        }
        package_digests.insert(entry.version, *digest);
        if (!entry.has_sha256()) {
            if (!keys.isEmpty())
                report(label + u": no sha256, which a signed directory needs"_s);
            else
                print(u"warning: %1: no sha256; launchers install it unchecked"_s.arg(label));
        } else if (!entry.package_matches(*digest)) {
            report(label + u": the sha256 does not match the package"_s);
            continue;
        }
        if (!entry.size) {
            if (!keys.isEmpty())
                report(label
                       + u": no size, which a signed directory needs (brennoch-publish "
                         "resign adds it)"_s);
        } else if (*entry.size != static_cast<qint64>(std::filesystem::file_size(package))) {
            report(label + u": the size does not match the package"_s);
            continue;
        }
        const QByteArray claim = publish::ProofRecord::package_claim(*digest);
        if (proofs.held(claim))
            proofs.claims.insert(claim);
        else
            to_unpack.append(&entry);
    }
    // Unpacked on every core, each into a scratch folder of its own; reported in order.
    std::vector<QString> faults(static_cast<size_t>(to_unpack.size()));
    // Not a vector of bits: threads write its elements side by side.
    std::vector<char> own_files(static_cast<size_t>(to_unpack.size()), 0);
    publish::on_every_core(to_unpack.size(), [&](qsizetype i) {
        const updater::UpdateEntry &entry = *to_unpack[i];
        QTemporaryDir scratch;
        const std::filesystem::path unpacked = to_path(scratch.path());
        QString &fault = faults[static_cast<size_t>(i)];
        try {
            updater::_safe_extract(update_dir / to_path(entry.filename), unpacked);
            // Names compare as on Windows, where the players are.
            const QStringList own = updater::launcher_paths_in(
                unpacked, updater::InstallRecords::configured(unpacked).record_paths(unpacked),
                Qt::CaseInsensitive);
            own_files[static_cast<size_t>(i)] = !own.isEmpty();
            if (!own.isEmpty() && (entry.files || !keys.isEmpty()))
                fault = u": carries "_s + own.join(u", "_s)
                        + u", which only the launcher writes: launchers refuse it in a "
                          "directory with file lists or a signature, so no player gets past "
                          "this version"_s;
        } catch (const updater::UpdateError &error) {
            fault = u": "_s + publish::failure_sentence(error);
        } catch (const std::exception &error) {
            fault = u": not a package a launcher can install: "_s + QString::fromUtf8(error.what());
        }
    });
    for (qsizetype i = 0; i < to_unpack.size(); ++i) {
        const updater::UpdateEntry &entry = *to_unpack[i];
        if (!faults[static_cast<size_t>(i)].isEmpty())
            report(u"%1 (version %2)"_s.arg(entry.filename).arg(entry.version)
                   + faults[static_cast<size_t>(i)]);
        else if (!own_files[static_cast<size_t>(i)])
            proofs.claims.insert(
                publish::ProofRecord::package_claim(*package_digests.constFind(entry.version)));
    }
    json_set(u"leftovers"_s, QJsonArray());
    for (const auto &[name, kind] : leftovers(update_dir, index.entries)) {
        json_append(u"leftovers"_s, QJsonObject{{u"path"_s, name},
                                                {u"unfinished"_s, kind == Leftover::Unfinished}});
        print(
            kind == Leftover::Unfinished
                ? u"warning: %1 was left by a run that did not finish; prune removes it"_s.arg(name)
                : u"warning: %1 is named by no entry; prune removes it after its grace"_s.arg(
                    name));
    }
    if (problems == 0)
        problems += check_lists(update_dir, index.entries, package_digests, proofs);
    // What was proven is not proven again by the next check; what failed is.
    try {
        publish::ProofRecord(update_dir).write(proofs.claims, proofs.tree);
    } catch (const std::exception &error) {
        print(u"warning: cannot record what was proven: "_s + QString::fromUtf8(error.what()));
    }
    QJsonArray proven;
    for (const int version : proofs.proven_versions)
        proven.append(version);
    json_set(u"proven_versions"_s, proven);
    if (problems == 0) {
        const QString earlier =
            proofs.proven_versions.size() == index.entries.size()
                ? QString()
                : u"; the others were proven by an earlier check (--full proves them again)"_s;
        print(proofs.proven_versions.isEmpty()
                  ? u"every version was proven by an earlier check (--full proves them again)"_s
                  : u"proved the tree of %1 version(s), %2 to %3%4"_s
                        .arg(proofs.proven_versions.size())
                        .arg(proofs.proven_versions.first())
                        .arg(proofs.proven_versions.last())
                        .arg(earlier));
    }
    if (problems == 0)
        print_paths(index.entries, index.latest.value_or(highest));
    if (problems == 0 && arguments.options.contains(u"simulate"_s)) {
        const std::filesystem::path install = to_path(arguments.options[u"simulate"_s]);
        problems += simulate(update_dir, install, keys);
    }
    json_set(u"packages"_s, static_cast<int>(index.entries.size()));
    json_set(u"latest"_s, index.latest.value_or(highest));
    json_set(u"problem_count"_s, problems);
    if (problems != 0) {
        print(u"%1 problem(s) in %2"_s.arg(problems).arg(fs::to_qstring(update_dir)));
        return 1;
    }
    print(u"%1: %2 package(s), latest version %3, everything a launcher needs is in order"_s
              .arg(fs::to_qstring(update_dir))
              .arg(index.entries.size())
              .arg(index.latest.value_or(highest)));
    return 0;
}

} // namespace publish::commands
