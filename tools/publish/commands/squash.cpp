#include "commands/squash.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <QDateTime>
#include <QFileInfo>
#include <QTemporaryDir>

#include "commands/output.h"
#include "commands/signing_options.h"
#include "fs/path_text.h"
#include "history.h"
#include "package_writer.h"
#include "update_directory.h"
#include "updater/formats/manifest.h"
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
// entries, said for the operator; throws, asking for --force, when that grows more than tenfold
// for any of them and `force` is not given. Every entry of `before` has its size.
void weigh_dropping(const QList<updater::UpdateEntry> &before,
                    const QList<updater::UpdateEntry> &after, int latest, bool force, bool dry_run)
{
    // A small step in KiB, so that it does not read as nothing.
    const auto mib = [](qint64 bytes) {
        return bytes < 1048576 ? u"%1 KiB"_s.arg((bytes + 1023) / 1024)
                               : u"%1 MiB"_s.arg(static_cast<double>(bytes) / 1048576.0, 0, 'f', 1);
    };
    QStringList grown;
    for (const int behind : {1, 5}) {
        const qsizetype at = before.size() - 1 - behind;
        if (at < 0)
            continue;
        const int from = before[at].version;
        const qint64 then =
            updater::path_bytes(updater::cheapest_path(before, from, latest, false), from);
        const qint64 now =
            updater::path_bytes(updater::cheapest_path(after, from, latest, false), from);
        print(u"players %1 version(s) behind (at version %2) fetch %3 after the squash, %4 "
              "before it%5"_s.arg(behind)
                  .arg(from)
                  .arg(mib(now), mib(then),
                       dry_run ? u" (the snapshot counted before packing)"_s : QString()));
        if (now > 10 * then)
            grown.append(
                u"players %1 version(s) behind would fetch %2 instead of %3"_s.arg(behind).arg(
                    mib(now), mib(then)));
    }
    if (grown.isEmpty() || force)
        return;
    const QString why = grown.join(u"; "_s)
                        + u": more than ten times as much, since the snapshot replaces their small "
                          "steps. Squash without --drop-older to keep those steps beside the "
                          "snapshot, or give --force if you mean it"_s;
    if (dry_run) {
        print(u"warning: "_s + why);
        return;
    }
    throw std::runtime_error(why.toStdString());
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

    // The tree that installing entries up to `at` in order leaves, as a fresh install does.
    const bool dry_run = arguments.flags.contains(u"dry-run"_s);
    const QList<updater::UpdateEntry> listed =
        dry_run ? index.entries : publish::with_lists(update_dir, index.entries);
    QTemporaryDir scratch;
    if (!scratch.isValid())
        throw std::runtime_error("cannot create a scratch directory");
    const std::filesystem::path tree = to_path(scratch.filePath(u"tree"_s));
    publish::install_history(update_dir, listed, at, tree, to_path(scratch.path()));
    if (dry_run) {
        const QStringList members = publish::collect_files(tree);
        if (list) {
            for (const QString &member : members)
                print(u"  would pack   %1"_s.arg(member));
        }
        if (arguments.flags.contains(u"drop-older"_s)) {
            // The snapshot's size is known once it is packed: its files' bytes bound it.
            qint64 bytes = 0;
            for (const QString &member : members)
                bytes += static_cast<qint64>(std::filesystem::file_size(tree / to_path(member)));
            const QList<updater::UpdateEntry> sized = publish::with_sizes(update_dir, listed);
            weigh_dropping(
                sized,
                dropping_older(sized, at,
                               updater::FileListReference{u"snapshot.zip"_s,
                                                          updater::Sha256Digest::of({}), bytes}),
                latest, arguments.flags.contains(u"force"_s), true);
        }
        print(u"would squash versions %1 to %2 into one package of %3 file(s), %4 MiB before "
              "packing; nothing was written"_s.arg(index.entries.first().version)
                  .arg(at)
                  .arg(members.size())
                  .arg(mebibytes(tree, members), 0, 'f', 1));
        return 0;
    }

    // A new name: a package name never stands for other bytes, so caches may keep packages.
    const QString stem = QFileInfo(squashed->filename).completeBaseName();
    QString file_name;
    for (qint64 stamp = QDateTime::currentSecsSinceEpoch();; ++stamp) {
        file_name = u"%1-full-%2.zip"_s.arg(stem).arg(stamp);
        if (!std::filesystem::exists(update_dir / to_path(file_name)))
            break;
    }
    const std::filesystem::path package = update_dir / to_path(file_name);
    const QStringList members = publish::collect_files(tree);
    publish::write_package(tree, members, package);
    const updater::Sha256Digest digest = updater::sha256_of_file(package);

    const qint64 size = static_cast<qint64>(std::filesystem::file_size(package));
    QList<updater::UpdateEntry> entries;
    if (arguments.flags.contains(u"drop-older"_s)) {
        // The snapshot serves the version alone: the history before it goes from the index.
        entries = dropping_older(listed, at, updater::FileListReference{file_name, digest, size});
        try {
            weigh_dropping(publish::with_sizes(update_dir, listed),
                           publish::with_sizes(update_dir, entries), latest,
                           arguments.flags.contains(u"force"_s), false);
        } catch (...) {
            // Nothing names the snapshot yet: a refused squash leaves the folder as it was.
            std::error_code ignored;
            std::filesystem::remove(package, ignored);
            throw;
        }
    } else {
        // Beside the history: players who are behind keep their small steps, new ones take the
        // snapshot.
        entries = listed;
        for (updater::UpdateEntry &entry : entries) {
            if (entry.version == at)
                entry.snapshot = updater::FileListReference{file_name, digest, size};
        }
    }
    publish::write_index(update_dir, publish::with_sizes(update_dir, entries), latest, signing);
    print(u"Squashed versions %1 to %2 into %3: %4 file(s), sha256 %5%6"_s
              .arg(index.entries.first().version)
              .arg(at)
              .arg(file_name)
              .arg(members.size())
              .arg(digest.text(), signing ? u", signed"_s : QString()));
    return 0;
}

} // namespace publish::commands
