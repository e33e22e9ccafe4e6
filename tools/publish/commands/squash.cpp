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
            throw std::runtime_error("--at must be a version number");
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

    // The squashed version's tree is the one it always had, so it keeps its list.
    const auto squashed_listed =
        std::find_if(listed.cbegin(), listed.cend(),
                     [&](const updater::UpdateEntry &e) { return e.version == at; });
    const qint64 size = static_cast<qint64>(std::filesystem::file_size(package));
    QList<updater::UpdateEntry> entries;
    if (arguments.flags.contains(u"drop-older"_s)) {
        // The snapshot serves the version alone: the history before it goes from the index.
        entries.append(updater::UpdateEntry{.version = at,
                                            .filename = file_name,
                                            .sha256 = digest,
                                            .size = size,
                                            .files = squashed_listed->files});
        for (const updater::UpdateEntry &entry : listed) {
            if (entry.version > at)
                entries.append(entry);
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
