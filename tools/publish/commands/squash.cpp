#include "commands/squash.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <QDateTime>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <zip.h>

#include "commands/output.h"
#include "commands/signing_options.h"
#include "fs/path_text.h"
#include "history.h"
#include "package_writer.h"
#include "update_directory.h"
#include "updater/formats/manifest.h"
#include "updater/formats/publication.h"
#include "updater/formats/sha256.h"
#include "updater/run/update_path.h"

namespace publish::commands {
namespace {

using namespace Qt::Literals::StringLiterals;
using fs::to_path;

double mebibytes(const std::filesystem::path &tree, const QStringList &members)
{
    qint64 bytes = 0;
    for (const QString &member : members)
        bytes += static_cast<qint64>(std::filesystem::file_size(tree / to_path(member)));
    return static_cast<double>(bytes) / 1048576.0;
}

// The index after a squash at `at` that drops the older entries: the snapshot serves `at`
// alone, the versions after it stay. The squashed version's tree is the one it always had, so it
// keeps its list.
QList<updater::UpdateEntry> dropping_older(const QList<updater::UpdateEntry> &listed, int at,
                                           const updater::FileListReference &snapshot)
{
    const auto squashed =
        std::find_if(listed.cbegin(), listed.cend(),
                     [&](const updater::UpdateEntry &e) { return e.version == at; });
    QList<updater::UpdateEntry> entries{updater::UpdateEntry{.version = at,
                                                             .filename = snapshot.filename,
                                                             .sha256 = snapshot.sha256,
                                                             .size = snapshot.size,
                                                             .files = squashed->files}};
    for (const updater::UpdateEntry &entry : listed) {
        if (entry.version > at)
            entries.append(entry);
    }
    return entries;
}

// What players one and five versions behind `latest` fetch before and after dropping the older
// entries, said for the operator (`before_packing`: with the snapshot's size counted before it is
// packed), and those of them that would fetch more than ten times as much. Every entry of
// `before` has its size.
struct Weighing {
    QStringList said;
    QStringList grown;
};

Weighing weigh_dropping(const QList<updater::UpdateEntry> &before,
                        const QList<updater::UpdateEntry> &after, int latest, bool before_packing)
{
    // A small step in KiB, so that it does not read as nothing.
    const auto mib = [](qint64 bytes) {
        return bytes < 1048576 ? u"%1 KiB"_s.arg((bytes + 1023) / 1024)
                               : u"%1 MiB"_s.arg(static_cast<double>(bytes) / 1048576.0, 0, 'f', 1);
    };
    Weighing weighing;
    for (const int behind : {1, 5}) {
        const qsizetype at = before.size() - 1 - behind;
        if (at < 0)
            continue;
        const int from = before[at].version;
        const qint64 then =
            updater::path_bytes(updater::cheapest_path(before, from, latest, false), from);
        const qint64 now =
            updater::path_bytes(updater::cheapest_path(after, from, latest, false), from);
        weighing.said.append(
            u"players %1 version(s) behind (at version %2) fetch %3 after the squash, %4 "
            "before it%5"_s.arg(behind)
                .arg(from)
                .arg(mib(now), mib(then),
                     before_packing ? u" (the snapshot counted before packing)"_s : QString()));
        if (now > 10 * then)
            weighing.grown.append(
                u"players %1 version(s) behind would fetch %2 instead of %3"_s.arg(behind).arg(
                    mib(now), mib(then)));
    }
    return weighing;
}

// Why a squash that drops the older entries stops without --force.
QString growth_refusal(const Weighing &weighing)
{
    return weighing.grown.join(u"; "_s)
           + u": more than ten times as much, since the snapshot replaces their small steps. "
             "Squash without --drop-older to keep those steps beside the snapshot, or give "
             "--force if you mean it"_s;
}

// The snapshot's size before it is packed: each of the tree's `members` as the newest package up
// to version `at` holds it (the same file packs the same way again), with the ZIP records around
// it; a file that no package holds counts whole.
qint64 snapshot_estimate(const std::filesystem::path &update_dir,
                         const QList<updater::UpdateEntry> &entries, int at,
                         const std::filesystem::path &tree, const QStringList &members)
{
    constexpr qint64 END_RECORD = 22;
    // A local header and a central record, each with the name.
    const auto records = [](const QByteArray &name) { return 30 + 46 + 2 * name.size(); };
    QSet<QString> wanted(members.cbegin(), members.cend());
    qint64 bytes = END_RECORD;
    for (auto entry = entries.crbegin(); entry != entries.crend() && !wanted.isEmpty(); ++entry) {
        if (entry->version > at)
            continue;
        const std::filesystem::path package = update_dir / to_path(entry->filename);
        int error = 0;
        zip_t *archive = zip_open(reinterpret_cast<const char *>(package.u8string().c_str()),
                                  ZIP_RDONLY, &error);
        if (!archive)
            continue;
        const zip_int64_t count = zip_get_num_entries(archive, 0);
        for (zip_int64_t i = 0; i < count; ++i) {
            zip_stat_t stat;
            if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0
                || !(stat.valid & ZIP_STAT_NAME) || !(stat.valid & ZIP_STAT_COMP_SIZE))
                continue;
            const QByteArray name(stat.name);
            if (wanted.remove(QString::fromUtf8(name)))
                bytes += static_cast<qint64>(stat.comp_size) + records(name);
        }
        zip_discard(archive);
    }
    for (const QString &member : wanted)
        bytes += static_cast<qint64>(std::filesystem::file_size(tree / to_path(member)))
                 + records(member.toUtf8());
    return bytes;
}

// Whether the snapshot `entry` names is there as the index names it.
bool snapshot_is_there(const std::filesystem::path &update_dir, const updater::UpdateEntry &entry)
{
    if (!entry.snapshot)
        return false;
    const std::filesystem::path package = update_dir / to_path(entry.snapshot->filename);
    std::error_code error;
    return std::filesystem::is_regular_file(package, error)
           && static_cast<qint64>(std::filesystem::file_size(package, error))
                  == entry.snapshot->size
           && updater::sha256_of_file(package) == entry.snapshot->sha256;
}

// Says that nothing is to be written since `what`, finishing the statement a squash cut off
// before it left unsigned, as `add` of the published tree does.
int nothing_to_squash(const std::filesystem::path &update_dir, const QString &what, int at,
                      const std::optional<publish::Signing> &signing, bool dry_run)
{
    json_set(u"already_published"_s, true);
    json_set(u"dry_run"_s, dry_run);
    const bool unfinished = signing && !publish::publication_covers_index(update_dir);
    if (dry_run || !unfinished) {
        json_wrote({}, at, std::nullopt);
        print(what + u"; nothing was written"_s
              + (unfinished && dry_run
                     ? u" (the statement an earlier run left unsigned would be signed)"_s
                     : QString()));
        return 0;
    }
    json_wrote({QString::fromLatin1(updater::PUBLICATION_FILE)}, at,
               publish::write_publication(update_dir, *signing));
    print(what + u"; signed the index an earlier run left unsigned"_s);
    return 0;
}

} // namespace

int squash(const Arguments &arguments)
{
    if (arguments.positional.size() != 1)
        return usage(arguments);
    const bool list = lists_every_file(arguments);
    const std::filesystem::path update_dir = to_path(arguments.positional[0]);
    const std::optional<publish::Signing> signing = signing_for(arguments, update_dir);
    const publish::UpdateIndex index = publish::read_index(update_dir);
    if (index.entries.isEmpty())
        throw std::runtime_error("nothing to squash: " + update_dir.string()
                                 + " holds no Updates.xml");
    const int latest = index.latest.value_or(index.entries.last().version);
    int at = latest;
    if (arguments.options.contains(u"at"_s)) {
        const std::optional<int> wanted = updater::parse_version_text(arguments.options[u"at"_s]);
        if (!wanted)
            throw UsageError("--at must be a version number");
        at = *wanted;
    }
    const auto squashed =
        std::find_if(index.entries.cbegin(), index.entries.cend(),
                     [&](const updater::UpdateEntry &e) { return e.version == at; });
    if (squashed == index.entries.cend() || at > latest)
        throw std::runtime_error("version " + std::to_string(at)
                                 + " is not one that Updates.xml serves");
    // Every package must be what the index says before anything is built from it.
    for (const updater::UpdateEntry &entry : index.entries) {
        const std::filesystem::path package = update_dir / to_path(entry.filename);
        if (!std::filesystem::is_regular_file(package))
            throw std::runtime_error("the package of version " + std::to_string(entry.version)
                                     + " is missing: " + package.string());
        if (entry.has_sha256() && !entry.package_matches(updater::sha256_of_file(package)))
            throw std::runtime_error("the package of version " + std::to_string(entry.version)
                                     + " no longer matches its sha256: " + package.string());
    }
    const bool dry_run = arguments.flags.contains(u"dry-run"_s);
    const bool drop_older = arguments.flags.contains(u"drop-older"_s);
    const bool force = arguments.flags.contains(u"force"_s);

    // A tree already published whole gets no second, identical snapshot: a snapshot the entry
    // names is its tree, and so is the first entry's package, which a squash that dropped the
    // older entries made.
    const bool first = squashed == index.entries.cbegin();
    const bool snapshot_there = snapshot_is_there(update_dir, *squashed);
    if (snapshot_there && (!drop_older || first)) {
        return nothing_to_squash(
            update_dir,
            u"Version %1 is already published as the snapshot %2"_s.arg(at).arg(
                squashed->snapshot->filename),
            at, signing, dry_run);
    }
    if (drop_older && first) {
        return nothing_to_squash(update_dir,
                                 u"Version %1 is the first entry, nothing older is left to drop: "
                                 "its package %2 holds its whole tree, which new players fetch "
                                 "alone"_s.arg(at)
                                     .arg(squashed->filename),
                                 at, signing, dry_run);
    }

    const QList<updater::UpdateEntry> listed =
        dry_run ? index.entries : publish::with_lists(update_dir, index.entries);
    QTemporaryDir scratch;
    if (!scratch.isValid())
        throw std::runtime_error("cannot create a scratch directory");
    const std::filesystem::path tree = to_path(scratch.filePath(u"tree"_s));
    QStringList members;
    std::optional<updater::FileListReference> snapshot;
    if (snapshot_there) {
        // Dropping the history behind a snapshot already there: it serves the version alone.
        snapshot = squashed->snapshot;
        print(u"The snapshot %1 of version %2, published before, serves it alone"_s
                  .arg(snapshot->filename)
                  .arg(at));
    } else {
        // The tree that installing entries up to `at` in order leaves, as a fresh install does.
        publish::install_history(update_dir, listed, at, tree, to_path(scratch.path()));
        members = publish::collect_files(tree);
        if (list && dry_run) {
            for (const QString &member : members)
                print(u"  would pack   %1"_s.arg(member));
        }
    }
    // What dropping the history costs is known before anything is packed: a refusal writes
    // nothing, and packs nothing in vain.
    if (drop_older) {
        const QList<updater::UpdateEntry> sized = publish::with_sizes(update_dir, listed);
        const bool counted = !snapshot;
        const updater::FileListReference weighed =
            snapshot ? *snapshot
                     : updater::FileListReference{
                         u"snapshot.zip"_s, updater::Sha256Digest::of({}),
                         snapshot_estimate(update_dir, sized, at, tree, members)};
        const Weighing weighing =
            weigh_dropping(sized, dropping_older(sized, at, weighed), latest, counted);
        for (const QString &line : weighing.said)
            print(line);
        if (!weighing.grown.isEmpty() && !force) {
            if (!dry_run)
                throw std::runtime_error(growth_refusal(weighing).toStdString());
            print(u"warning: "_s + growth_refusal(weighing));
        }
    }
    if (dry_run) {
        json_set(u"dry_run"_s, true);
        json_wrote({}, at, std::nullopt);
        if (snapshot) {
            print(u"would drop the entries before version %1; nothing was written"_s.arg(at));
            return 0;
        }
        print(u"would squash versions %1 to %2 into one package of %3 file(s), %4 MiB before "
              "packing; nothing was written"_s.arg(index.entries.first().version)
                  .arg(at)
                  .arg(members.size())
                  .arg(mebibytes(tree, members), 0, 'f', 1));
        return 0;
    }

    QStringList written;
    if (!snapshot) {
        // A new name: a package name never stands for other bytes, so caches may keep packages.
        const QString stem = QFileInfo(squashed->filename).completeBaseName();
        QString file_name;
        for (qint64 stamp = QDateTime::currentSecsSinceEpoch();; ++stamp) {
            file_name = u"%1-full-%2.zip"_s.arg(stem).arg(stamp);
            if (!std::filesystem::exists(update_dir / to_path(file_name)))
                break;
        }
        const std::filesystem::path package = update_dir / to_path(file_name);
        publish::write_package(tree, members, package);
        snapshot =
            updater::FileListReference{file_name, updater::sha256_of_file(package),
                                       static_cast<qint64>(std::filesystem::file_size(package))};
        written.append(file_name);
        if (drop_older) {
            // Its size packed: the count before packing was an estimate.
            const QList<updater::UpdateEntry> sized = publish::with_sizes(update_dir, listed);
            const Weighing weighing =
                weigh_dropping(sized, dropping_older(sized, at, *snapshot), latest, false);
            for (const QString &line : weighing.said)
                print(line);
            if (!weighing.grown.isEmpty() && !force) {
                // Nothing names the snapshot yet: a refused squash leaves the folder as it was.
                std::error_code ignored;
                std::filesystem::remove(package, ignored);
                throw std::runtime_error(growth_refusal(weighing).toStdString());
            }
        }
    }

    QList<updater::UpdateEntry> entries;
    if (drop_older) {
        // The snapshot serves the version alone: the history before it goes from the index.
        entries = dropping_older(listed, at, *snapshot);
    } else {
        // Beside the history: players who are behind keep their small steps, new ones take the
        // snapshot.
        entries = listed;
        for (updater::UpdateEntry &entry : entries) {
            if (entry.version == at)
                entry.snapshot = snapshot;
        }
    }
    const publish::IndexWritten index_written =
        publish::write_index(update_dir, publish::with_sizes(update_dir, entries), latest, signing);
    written += index_written.files;
    json_set(u"dry_run"_s, false);
    json_set(u"snapshot"_s, snapshot->filename);
    json_set(u"sha256"_s, snapshot->sha256.text());
    json_set(u"dropped_older"_s, drop_older);
    json_wrote(written, at, index_written.serial);
    if (snapshot_there) {
        print(
            u"Dropped the entries before version %1, which the snapshot %2 serves alone%3"_s.arg(at)
                .arg(snapshot->filename, signing ? u", signed"_s : QString()));
        return 0;
    }
    print(u"Squashed versions %1 to %2 into %3: %4 file(s), sha256 %5%6"_s
              .arg(index.entries.first().version)
              .arg(at)
              .arg(snapshot->filename)
              .arg(members.size())
              .arg(snapshot->sha256.text(), signing ? u", signed"_s : QString()));
    return 0;
}

} // namespace publish::commands
