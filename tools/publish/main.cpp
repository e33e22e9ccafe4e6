// brennoch-publish: builds, signs and checks the update directory that launchers read.
// `brennoch-publish --help` lists its commands, `brennoch-publish COMMAND --help` their options.

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "command_line.h"
#include "directory_lock.h"
#include "fs/path_text.h"
#include "history.h"
#include "package_writer.h"
#include "patch_writer.h"
#include "signing_key.h"
#include "static_server.h"
#include "update_directory.h"
#include "updater/formats/manifest.h"
#include "updater/formats/patch.h"
#include "updater/formats/publication.h"
#include "updater/formats/sha256.h"
#include "updater/formats/signature.h"
#include "updater/install/dropped_files.h"
#include "updater/install/overlay_tree.h"
#include "updater/install/patch_install.h"
#include "updater/install/safe_extract.h"
#include "updater/run/run_to_completion.h"
#include "updater/run/update_path.h"
#include "updater/run/updater_worker.h"
#include "updater/update_error.h"

namespace {

using namespace Qt::Literals::StringLiterals;
using fs::to_path;

// How long a command waits for another one writing the same update directory.
constexpr std::chrono::seconds LOCK_WAIT(30);

void print(const QString &line)
{
    std::fputs(qPrintable(line + u'\n'), stdout);
    std::fflush(stdout);
}

double mebibytes(const std::filesystem::path &tree, const QStringList &members)
{
    qint64 bytes = 0;
    for (const QString &member : members)
        bytes += static_cast<qint64>(std::filesystem::file_size(tree / to_path(member)));
    return static_cast<double>(bytes) / 1048576.0;
}

void problem(const QString &line)
{
    std::fputs(qPrintable(u"problem: "_s + line + u'\n'), stdout);
}

using publish::Arguments;

// A call with the wrong number of arguments.
int usage(const Arguments &arguments)
{
    std::fputs(qPrintable(publish::usage_of(arguments.command)), stderr);
    return publish::EXIT_USAGE;
}

int keygen(const Arguments &arguments)
{
    if (arguments.positional.size() != 1)
        return usage(arguments);
    const QString key = publish::generate_key(to_path(arguments.positional[0]));
    print(u"Wrote the private key to %1 (readable by you only; keep it out of the update "
          "directory and of version control)."_s.arg(arguments.positional[0]));
    print(u"Public key, for the launcher build:"_s);
    print(u"  -DLAUNCHER_UPDATE_PUBLIC_KEYS=%1"_s.arg(key));
    return 0;
}

// "--sign KEY_FILE [--expires DAYS | --no-expiry] [--continue-serial]"; nothing without --sign.
// Throws for an unusable key or a number of days that is not one.
std::optional<publish::Signing> signing_of(const Arguments &arguments)
{
    if (!arguments.options.contains(u"sign"_s)) {
        for (const QString &name :
             {u"expires"_s, u"no-expiry"_s, u"continue-serial"_s, u"new-key"_s}) {
            if (arguments.options.contains(name) || arguments.flags.contains(name))
                throw std::runtime_error("--" + name.toStdString()
                                         + " needs --sign: it concerns signed publications");
        }
        return std::nullopt;
    }
    publish::Signing signing;
    signing.key_file = to_path(arguments.options[u"sign"_s]);
    signing.continue_serial = arguments.flags.contains(u"continue-serial"_s);
    publish::public_key_of(signing.key_file); // an unusable key stops before anything is written
    if (arguments.flags.contains(u"no-expiry"_s)) {
        if (arguments.options.contains(u"expires"_s))
            throw std::runtime_error("--expires and --no-expiry contradict each other");
        signing.expires_in_days = std::nullopt;
    } else if (arguments.options.contains(u"expires"_s)) {
        const std::optional<int> days =
            updater::parse_version_text(arguments.options[u"expires"_s]);
        if (!days || *days < 1 || *days > 3650)
            throw std::runtime_error("--expires must be a number of days from 1 to 3650");
        signing.expires_in_days = days;
    }
    return signing;
}

// A signed directory stays signed: rewriting its index without the key would leave a statement
// that covers files no longer there, and keyed launchers would refuse the whole directory. And
// what cannot be signed stops before anything is written.
void require_signing_of_a_signed_directory(const std::filesystem::path &update_dir,
                                           const std::optional<publish::Signing> &signing)
{
    if (!signing && std::filesystem::exists(update_dir / updater::PUBLICATION_FILE))
        throw std::runtime_error(update_dir.string()
                                 + " is signed: give --sign KEY_FILE to keep it so");
    if (signing)
        publish::next_serial(update_dir, *signing);
}

// "--sign KEY_FILE [--expires DAYS | --no-expiry] [--continue-serial] [--new-key]" for
// `update_dir`; nothing without --sign. Throws, before anything is written, for an unusable key,
// a number of days that is not one, or a folder that cannot be signed so.
std::optional<publish::Signing> signing_for(const Arguments &arguments,
                                            const std::filesystem::path &update_dir)
{
    std::optional<publish::Signing> signing = signing_of(arguments);
    require_signing_of_a_signed_directory(update_dir, signing);
    if (signing) {
        publish::settle_signing(update_dir, *signing,
                                arguments.options.contains(u"expires"_s)
                                    || arguments.flags.contains(u"no-expiry"_s),
                                arguments.flags.contains(u"new-key"_s));
    }
    return signing;
}

int squash(const Arguments &arguments)
{
    if (arguments.positional.size() != 1)
        return usage(arguments);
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
        if (entry.sha256 && updater::sha256_file_hex(package) != entry.sha256->toLower())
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
    const QString digest = updater::sha256_file_hex(package);

    // The squashed version's tree is the one it always had, so it keeps its list.
    const auto squashed_listed =
        std::find_if(listed.cbegin(), listed.cend(),
                     [&](const updater::UpdateEntry &e) { return e.version == at; });
    const qint64 size = static_cast<qint64>(std::filesystem::file_size(package));
    QList<updater::UpdateEntry> entries;
    if (arguments.flags.contains(u"drop-older"_s)) {
        // The snapshot serves the version alone: the history before it goes from the index.
        entries.append(
            {at, file_name, digest, size, squashed_listed->files, std::nullopt, std::nullopt});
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
              .arg(digest, signing ? u", signed"_s : QString()));
    return 0;
}

enum class Leftover { Unlisted, Unfinished };

// The tool's own files in the folder that nothing needs: packages and lists no entry names,
// and the partial and temporary files of runs that were cut off. Only names this tool gives its
// files count; anything else in the folder is the operator's.
QList<std::pair<QString, Leftover>> leftovers(const std::filesystem::path &update_dir,
                                              const QList<updater::UpdateEntry> &entries)
{
    QStringList referenced;
    for (const updater::UpdateEntry &entry : entries) {
        referenced.append(entry.filename.toLower());
        if (entry.files)
            referenced.append(entry.files->filename.toLower());
        if (entry.patch)
            referenced.append(entry.patch->filename.toLower());
        if (entry.snapshot)
            referenced.append(entry.snapshot->filename.toLower());
    }
    static const QRegularExpression package(
        u"^[A-Za-z0-9][A-Za-z0-9._-]*-[0-9]+(-full-[0-9]+|-from-[0-9]+)?\\.zip$"_s);
    static const QRegularExpression list(u"^files-[0-9a-f]{24}\\.txt$"_s);
    static const QRegularExpression unfinished(
        u"^(\\..+\\.partial|(Updates\\.xml|version\\.txt|publication\\.txt|files-[0-9a-f]{24}"
        "\\.txt)\\.tmp)$"_s);
    QList<std::pair<QString, Leftover>> found;
    for (const std::filesystem::directory_entry &item :
         std::filesystem::directory_iterator(update_dir)) {
        const QString name = fs::to_qstring(item.path().filename());
        if (!item.is_regular_file() || item.is_symlink())
            continue;
        if (unfinished.match(name).hasMatch())
            found.append({name, Leftover::Unfinished});
        else if ((package.match(name).hasMatch() || list.match(name).hasMatch())
                 && !referenced.contains(name.toLower()))
            found.append({name, Leftover::Unlisted});
    }
    std::sort(found.begin(), found.end());
    return found;
}

// Removes the packages and lists that no entry names any more, once the last launcher that read
// an index naming them has had time to fetch them, and what cut-off runs left.
int prune(const Arguments &arguments)
{
    if (arguments.positional.size() != 1)
        return usage(arguments);
    const std::filesystem::path update_dir = to_path(arguments.positional[0]);
    int hours = 24;
    if (arguments.options.contains(u"older-than"_s)) {
        const std::optional<int> wanted =
            updater::parse_version_text(arguments.options[u"older-than"_s]);
        if (!wanted)
            throw std::runtime_error("--older-than must be a whole number of hours");
        hours = *wanted;
    }
    const bool dry_run = arguments.flags.contains(u"dry-run"_s);
    if (!std::filesystem::is_regular_file(update_dir / "Updates.xml"))
        throw std::runtime_error("nothing to prune by: " + update_dir.string()
                                 + " holds no Updates.xml");
    // An index that cannot be read stops it here: without it every package would look unused.
    const publish::UpdateIndex index = publish::read_index(update_dir);
    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addSecs(-3600LL * hours);
    int removed = 0;
    for (const auto &[name, kind] : leftovers(update_dir, index.entries)) {
        const std::filesystem::path item = update_dir / to_path(name);
        // Under the lock nothing is being written, so what a cut-off run left goes at once.
        if (kind == Leftover::Unlisted
            && QFileInfo(fs::to_qstring(item)).lastModified().toUTC() > cutoff) {
            print(u"keeping %1: no entry names it, but it is newer than %2 hour(s), and a "
                  "launcher may still be fetching it"_s.arg(name)
                      .arg(hours));
            continue;
        }
        if (!dry_run)
            std::filesystem::remove(item);
        print((dry_run ? u"would remove "_s : u"removed "_s) + name
              + (kind == Leftover::Unfinished ? u" (left by a run that did not finish)"_s
                                              : QString()));
        ++removed;
    }
    print(u"%1 file(s) %2: packages and lists no entry names and older than %3 hour(s), and what "
          "cut-off runs left"_s.arg(removed)
              .arg(dry_run ? u"to remove"_s : u"removed"_s)
              .arg(hours));
    return 0;
}

int resign(const Arguments &arguments)
{
    if (arguments.positional.size() != 1 || !arguments.options.contains(u"sign"_s))
        return usage(arguments);
    const std::filesystem::path update_dir = to_path(arguments.positional[0]);
    const std::optional<publish::Signing> signing = signing_for(arguments, update_dir);
    // Only a directory a launcher can use is signed again.
    const publish::UpdateIndex index = publish::read_index(update_dir);
    if (index.entries.isEmpty())
        throw std::runtime_error("nothing to sign: " + update_dir.string()
                                 + " holds no Updates.xml");
    // Launchers bound each package by its signed size: a directory published without sizes
    // gets them here, in the same step.
    const QList<updater::UpdateEntry> sized = publish::with_sizes(update_dir, index.entries);
    if (sized != index.entries) {
        publish::write_index(update_dir, sized, index.latest.value_or(index.entries.last().version),
                             signing);
    } else {
        publish::write_publication(update_dir, *signing);
    }
    print(u"Signed %1 again%2%3"_s.arg(
        fs::to_qstring(update_dir),
        sized != index.entries ? u", with the size of every package"_s : QString(),
        signing->expires_in_days ? u", valid for %1 day(s)"_s.arg(*signing->expires_in_days)
                                 : u", never expiring"_s));
    return 0;
}

// The first path in which two lists differ, and how.
QString first_difference(const updater::FileList &published, const updater::FileList &other)
{
    for (const updater::ListedFile &file : published.files()) {
        const updater::ListedFile *there = other.find(file.path);
        if (!there)
            return file.path + u" is published but missing from it"_s;
        if (*there != file)
            return file.path + u" differs"_s;
    }
    for (const updater::ListedFile &file : other.files()) {
        if (!published.find(file.path))
            return file.path + u" is in it but not published"_s;
    }
    return {};
}

// What would ship to every player and must not: the signing key, any private key, and the
// update directory itself. Throws std::runtime_error naming each.
void refuse_secrets(const std::filesystem::path &update_dir, const std::filesystem::path &tree,
                    const QStringList &members, const std::optional<publish::Signing> &signing)
{
    std::error_code error;
    const std::filesystem::path root = std::filesystem::weakly_canonical(tree, error);
    const auto below_tree = [&](const std::filesystem::path &path) {
        const std::filesystem::path inside =
            std::filesystem::weakly_canonical(path, error).lexically_relative(root);
        return !inside.empty() && *inside.begin() != "..";
    };
    QStringList problems;
    if (below_tree(update_dir))
        problems.append(
            u"the update directory %1 lies inside the game tree"_s.arg(fs::to_qstring(update_dir)));
    if (signing && below_tree(signing->key_file))
        problems.append(u"the signing key %1 lies inside the game tree"_s.arg(
            fs::to_qstring(signing->key_file)));
    // Key files are small; a large file is game data.
    for (const QString &member : members) {
        QFile file(fs::to_qstring(tree / to_path(member)));
        if (file.size() > 1024 * 1024 || !file.open(QIODevice::ReadOnly))
            continue;
        static const QRegularExpression private_key(u"-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----"_s);
        if (private_key.match(QString::fromLatin1(file.readAll())).hasMatch())
            problems.append(member + u" holds a private key"_s);
    }
    if (!problems.isEmpty()) {
        throw std::runtime_error("nothing was published, as it would ship to every player:\n  "
                                 + problems.join(u"\n  "_s).toStdString());
    }
}

// What publishing `tree` after the tree `latest` changes: the tree's list, the files to pack
// (new, different, or renamed only in letter case, which is a new name to the package) and the
// files it no longer has.
struct TreeChange {
    updater::FileList list;
    QList<updater::ListedFile> packed;
    QStringList removed;
};

TreeChange change_of(const std::filesystem::path &tree, const QStringList &members,
                     const std::optional<updater::FileList> &latest)
{
    TreeChange change{publish::list_of_tree(tree, members), {}, {}};
    for (const updater::ListedFile &file : change.list.files()) {
        const updater::ListedFile *before = latest ? latest->find(file.path) : nullptr;
        if (!before || *before != file || before->path != file.path)
            change.packed.append(file);
    }
    for (const updater::ListedFile &file :
         latest ? latest->files() : QList<updater::ListedFile>()) {
        if (!change.list.find(file.path))
            change.removed.append(file.path);
    }
    return change;
}

// What `add` would do with `tree` after `latest`, file by file; writes nothing.
void print_changes(const std::filesystem::path &tree,
                   const std::optional<updater::FileList> &latest, int version)
{
    const TreeChange change = change_of(tree, publish::collect_files(tree), latest);
    qint64 bytes = 0;
    for (const updater::ListedFile &file : change.packed) {
        bytes += file.size;
        print(u"  would pack   %1 (%2 bytes)"_s.arg(file.path).arg(file.size));
    }
    for (const QString &path : change.removed)
        print(u"  would remove %1"_s.arg(path));
    print(u"version %1 would pack %2 file(s), %3 MiB before packing, and remove %4; nothing was "
          "written"_s.arg(version)
              .arg(change.packed.size())
              .arg(static_cast<double>(bytes) / 1048576.0, 0, 'f', 1)
              .arg(change.removed.size()));
}

struct Published {
    QString file_name;
    QString digest;
    int packed = 0;
    int removed = 0;
    bool finished_earlier_run = false; // only the statement was missing
};

// Publishes `tree` as `version` after `entries` (every one with its list), whose last tree is
// `latest`: packs the files that are new or differ, and records what `latest` has and the tree
// lacks as
// removed. The list, then the package, then the index files go in, each complete before the next.
Published publish_tree(const std::filesystem::path &update_dir, const std::filesystem::path &tree,
                       QList<updater::UpdateEntry> entries,
                       const std::optional<updater::FileList> &latest, int version,
                       const QString &name, const std::optional<publish::Signing> &signing)
{
    const QStringList all = publish::collect_files(tree);
    refuse_secrets(update_dir, tree, all, signing);
    const TreeChange change = change_of(tree, all, latest);
    const updater::FileList &list = change.list;
    QStringList members;
    for (const updater::ListedFile &file : change.packed)
        members.append(file.path);
    Published published;
    published.removed = static_cast<int>(change.removed.size());
    if (members.isEmpty() && published.removed == 0) {
        // The same command run again after it was cut off between the index and the statement:
        // what is left is the signature.
        if (signing && !entries.isEmpty() && !publish::publication_covers_index(update_dir)) {
            publish::write_publication(update_dir, *signing);
            published.file_name = entries.last().filename;
            published.digest = entries.last().sha256.value_or(QString());
            published.finished_earlier_run = true;
            return published;
        }
        throw std::runtime_error("nothing to publish: the game tree is the published one");
    }
    published.packed = static_cast<int>(members.size());
    published.file_name = u"%1-%2.zip"_s.arg(name).arg(version);
    const std::filesystem::path package = update_dir / to_path(published.file_name);
    const std::filesystem::path list_file =
        update_dir / to_path(publish::list_reference(list).filename);
    const bool list_is_new = !std::filesystem::exists(list_file);
    // A package no entry names was left by a publish that did not finish: no launcher was ever
    // told its name, so it goes, and running the same command again works.
    if (std::filesystem::exists(package)
        && std::none_of(entries.cbegin(), entries.cend(), [&](const updater::UpdateEntry &e) {
               return e.filename.compare(published.file_name, Qt::CaseInsensitive) == 0;
           })) {
        print(u"replacing %1, left by a publish that did not finish"_s.arg(published.file_name));
        std::filesystem::remove(package);
    }
    // Beside the full package, the patch from the latest version, when there is one to patch.
    const std::optional<std::filesystem::path> patch_package =
        latest && !entries.isEmpty() ? std::optional(
            update_dir
            / to_path(u"%1-%2-from-%3.zip"_s.arg(name).arg(version).arg(entries.last().version)))
                                     : std::nullopt;
    if (patch_package && std::filesystem::exists(*patch_package))
        std::filesystem::remove(*patch_package);
    const updater::FileListReference reference = publish::write_list(update_dir, list);
    std::optional<updater::PatchReference> patch;
    try {
        publish::write_package(tree, members, package);
        if (patch_package) {
            patch = publish::write_patch_package(
                update_dir, entries, *latest, tree, change.packed, *patch_package,
                static_cast<qint64>(std::filesystem::file_size(package)));
        }
    } catch (...) {
        // Nothing names the new list or package yet: a failed publish leaves the folder as it
        // was.
        std::error_code ignored;
        if (list_is_new)
            std::filesystem::remove(list_file, ignored);
        std::filesystem::remove(package, ignored);
        if (patch_package)
            std::filesystem::remove(*patch_package, ignored);
        throw;
    }
    published.digest = updater::sha256_file_hex(package);
    entries.append({version, published.file_name, published.digest,
                    static_cast<qint64>(std::filesystem::file_size(package)), reference, patch,
                    std::nullopt});
    publish::write_index(update_dir, publish::with_sizes(update_dir, entries), version, signing);
    return published;
}

// The version after the last, or the one `--version` names, which must lie above it.
int next_version(const Arguments &arguments, const QList<updater::UpdateEntry> &entries)
{
    const int last = entries.isEmpty() ? 0 : entries.last().version;
    int version = last + 1;
    if (arguments.options.contains(u"version"_s)) {
        const std::optional<int> wanted =
            updater::parse_version_text(arguments.options[u"version"_s]);
        if (!wanted || *wanted <= last)
            throw std::runtime_error("--version must be a whole number above the last version ("
                                     + std::to_string(last) + ")");
        // Versions only rise: a typo would stay with the folder for ever.
        if (*wanted - static_cast<qint64>(last) > 1000 && !arguments.flags.contains(u"force"_s))
            throw std::runtime_error("--version " + std::to_string(*wanted)
                                     + " lies more than "
                                       "1000 above the last version ("
                                     + std::to_string(last)
                                     + "), and versions never go back down: give --force if "
                                       "you mean it");
        version = *wanted;
    }
    if (version <= 0)
        throw std::runtime_error("the version would leave what a launcher can count");
    return version;
}

QString package_name(const Arguments &arguments)
{
    const QString name = arguments.options.value(u"name"_s, u"game"_s);
    static const QRegularExpression plain_name(u"^[A-Za-z0-9][A-Za-z0-9._-]*$"_s);
    if (!plain_name.match(name).hasMatch())
        throw std::runtime_error("--name must be letters, digits, '.', '_' or '-'");
    return name;
}

void print_published(const Published &published, int version, bool signed_)
{
    if (published.finished_earlier_run) {
        print(u"Signed %1, which an earlier run published and left unsigned"_s.arg(
            published.file_name));
        return;
    }
    print(u"Published %1: version %2, %3 file(s) packed, %4 removed, sha256 %5%6"_s
              .arg(published.file_name)
              .arg(version)
              .arg(published.packed)
              .arg(published.removed)
              .arg(published.digest, signed_ ? u", signed"_s : QString()));
}

int add(const Arguments &arguments)
{
    if (arguments.positional.size() != 2)
        return usage(arguments);
    const std::filesystem::path update_dir = to_path(arguments.positional[0]);
    const std::filesystem::path tree = to_path(arguments.positional[1]);
    const std::optional<publish::Signing> key = signing_for(arguments, update_dir);
    const std::optional<std::filesystem::path> previous =
        arguments.options.contains(u"changed-since"_s)
            ? std::optional(to_path(arguments.options[u"changed-since"_s]))
            : std::nullopt;
    const QString name = package_name(arguments);
    if (previous && !std::filesystem::is_directory(*previous))
        throw std::runtime_error("the previous tree " + previous->string() + " is not a directory");

    const bool dry_run = arguments.flags.contains(u"dry-run"_s);
    if (!dry_run)
        std::filesystem::create_directories(update_dir);
    const publish::UpdateIndex index = publish::read_index(update_dir);
    const int version = next_version(arguments, index.entries);
    const QList<updater::UpdateEntry> entries =
        dry_run ? index.entries : publish::with_lists(update_dir, index.entries);
    const std::optional<updater::FileList> latest = publish::latest_tree(update_dir, entries);
    // The directory knows what it published; a previous tree the operator names must be it.
    if (previous) {
        const updater::FileList stated =
            publish::list_of_tree(*previous, publish::collect_files(*previous));
        const QString difference = first_difference(latest.value_or(updater::FileList()), stated);
        if (!difference.isEmpty()) {
            throw std::runtime_error(previous->string()
                                     + " is not the published tree: " + difference.toStdString());
        }
    }
    if (dry_run) {
        print_changes(tree, latest, version);
        return 0;
    }
    print_published(publish_tree(update_dir, tree, entries, latest, version, name, key), version,
                    key.has_value());
    return 0;
}

// Publishes again the tree of an earlier version, as a new version that every launcher moves
// forward to.
int revert(const Arguments &arguments)
{
    if (arguments.positional.size() != 1 || !arguments.options.contains(u"to"_s))
        return usage(arguments);
    const std::filesystem::path update_dir = to_path(arguments.positional[0]);
    const std::optional<publish::Signing> key = signing_for(arguments, update_dir);
    const QString name = package_name(arguments);
    const publish::UpdateIndex index = publish::read_index(update_dir);
    if (index.entries.isEmpty())
        throw std::runtime_error("nothing to revert: " + update_dir.string()
                                 + " holds no Updates.xml");
    const std::optional<int> target = updater::parse_version_text(arguments.options[u"to"_s]);
    if (!target
        || std::none_of(index.entries.cbegin(), index.entries.cend(),
                        [&](const updater::UpdateEntry &e) { return e.version == *target; }))
        throw std::runtime_error("--to must name a version that Updates.xml serves");
    if (*target == index.entries.last().version)
        throw std::runtime_error("version " + std::to_string(*target) + " is the latest already");
    const int version = next_version(arguments, index.entries);
    const QList<updater::UpdateEntry> entries = publish::with_lists(update_dir, index.entries);

    QTemporaryDir scratch;
    if (!scratch.isValid())
        throw std::runtime_error("cannot create a scratch directory");
    const std::filesystem::path tree = to_path(scratch.filePath(u"tree"_s));
    publish::install_history(update_dir, entries, *target, tree, to_path(scratch.path()));
    const Published published = publish_tree(
        update_dir, tree, entries, publish::latest_tree(update_dir, entries), version, name, key);
    print_published(published, version, key.has_value());
    print(u"Version %1 has the tree of version %2"_s.arg(version).arg(*target));
    return 0;
}

std::optional<QByteArray> read_file(const std::filesystem::path &path)
{
    QFile file(fs::to_qstring(path));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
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
    const updater::RunOutcome outcome = updater::run_to_completion(worker);
    if (!outcome.success) {
        problem(u"a simulated update run from %1 failed with %2"_s.arg(fs::to_qstring(install_root),
                                                                       outcome.error));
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
        else if (updater::sha256_file_hex(copy / to_path(name))
                 != updater::sha256_file_hex(install_root / to_path(name)))
            ++replaced;
    }
    const auto removed = std::count_if(before.cbegin(), before.cend(),
                                       [&](const QString &name) { return !after.contains(name); });
    print(u"  simulate: %1 file(s) added, %2 replaced, %3 removed"_s.arg(added).arg(replaced).arg(
        removed));
    print(u"  simulate: the install ends at version %1 with %2 file(s)"_s.arg(outcome.version)
              .arg(after.size()));
    return 0;
}

// Whether `package` is there and is the file an entry names by its digest and size.
bool is_named_file(const std::filesystem::path &package, const QString &sha256, qint64 size)
{
    return std::filesystem::is_regular_file(package)
           && static_cast<qint64>(std::filesystem::file_size(package)) == size
           && updater::sha256_file_hex(package) == sha256;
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
            const updater::ListedFile *listed = list ? list->find(file.path) : nullptr;
            if (list
                && (!listed || listed->sha256 != file.result_sha256
                    || listed->size != file.result_size))
                return u"makes %1 otherwise than the version's file list records"_s.arg(file.path);
        }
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

// Installs the whole history in a scratch folder and compares every version's list with what
// it leaves, byte for byte, every snapshot with its version's list and every patch with what it
// makes from the tree it applies to. Returns the number of problems.
int check_lists(const std::filesystem::path &update_dir, const QList<updater::UpdateEntry> &entries)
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
    QTemporaryDir scratch;
    if (!scratch.isValid())
        throw std::runtime_error("cannot create a scratch directory");
    try {
        publish::install_history(
            update_dir, entries, entries.last().version, to_path(scratch.filePath(u"tree"_s)),
            to_path(scratch.path()),
            [&](const updater::UpdateEntry &entry, const std::optional<updater::FileList> &list,
                const std::filesystem::path &tree) {
                // The tree of this version is the base of every patch from it.
                for (const updater::UpdateEntry &later : entries) {
                    if (updater::takes_patch(later, entry.version)) {
                        const QString fault = patch_fault(
                            update_dir, later,
                            later.files
                                ? std::optional(publish::read_list(update_dir, *later.files))
                                : std::nullopt,
                            tree);
                        if (!fault.isEmpty()) {
                            problem(u"version %1: its patch %2 %3"_s.arg(later.version)
                                        .arg(later.patch->filename, fault));
                            ++problems;
                        }
                    }
                }
                if (!list)
                    return;
                if (entry.snapshot) {
                    const QString fault = snapshot_fault(update_dir, entry, *list);
                    if (!fault.isEmpty()) {
                        problem(u"version %1: its snapshot %2 %3"_s.arg(entry.version)
                                    .arg(entry.snapshot->filename, fault));
                        ++problems;
                    }
                }
                for (const updater::ListedFile &file : list->files()) {
                    const std::filesystem::path path = tree / to_path(file.path);
                    if (!std::filesystem::is_regular_file(path)
                        || static_cast<qint64>(std::filesystem::file_size(path)) != file.size
                        || updater::sha256_file_hex(path).toLatin1() != file.sha256) {
                        problem(u"version %1: its file list names %2, which installing the "
                                "history does not leave as listed"_s.arg(entry.version)
                                    .arg(file.path));
                        ++problems;
                    }
                }
            });
    } catch (const std::exception &error) {
        problem(QString::fromUtf8(error.what()));
        ++problems;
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
        print(u"  from %1: %2 bytes in %3; the full packages: %4 bytes"_s
                  .arg(start == 0 ? u"nothing"_s : u"version "_s + QString::number(start))
                  .arg(updater::path_bytes(path, start))
                  .arg(kinds.join(u", "_s))
                  .arg(*updater::full_package_bytes(entries, start, latest, false)));
    }
}

int check(const Arguments &arguments)
{
    if (arguments.positional.size() != 1)
        return usage(arguments);
    const std::filesystem::path update_dir = to_path(arguments.positional[0]);
    QList<QByteArray> keys;
    if (arguments.options.contains(u"sign"_s))
        keys.append(QByteArray::fromBase64(
            publish::public_key_of(to_path(arguments.options[u"sign"_s])).toLatin1()));
    if (arguments.options.contains(u"public-key"_s))
        keys += updater::parse_public_keys(arguments.options[u"public-key"_s]);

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
    if (!keys.isEmpty() && version_bytes) {
        const QString name = QString::fromLatin1(updater::PUBLICATION_FILE);
        const std::optional<QByteArray> statement =
            read_file(update_dir / updater::PUBLICATION_FILE);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        if (!statement) {
            report(name + u" is missing"_s);
        } else {
            try {
                // Checked without the players' day of grace: an operator should not lean on it.
                const updater::Publication publication =
                    updater::verify_publication(*statement, keys, *manifest, *version_bytes,
                                                now.addSecs(updater::EXPIRY_GRACE_SECONDS));
                if (publication.expires && *publication.expires < now.addDays(7)) {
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
                report(name + u": "_s + QString::fromUtf8(error.what()));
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

    for (const updater::UpdateEntry &entry : index.entries) {
        const std::filesystem::path package = update_dir / to_path(entry.filename);
        const QString label = u"%1 (version %2)"_s.arg(entry.filename).arg(entry.version);
        if (!std::filesystem::is_regular_file(package)) {
            report(label + u": the package is missing"_s);
            continue;
        }
        if (!entry.sha256) {
            if (!keys.isEmpty())
                report(label + u": no sha256, which a signed directory needs"_s);
            else
                print(u"warning: %1: no sha256; launchers install it unchecked"_s.arg(label));
        } else if (updater::sha256_file_hex(package) != entry.sha256->toLower()) {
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
        QTemporaryDir scratch;
        try {
            updater::_safe_extract(package, to_path(scratch.path()));
        } catch (const updater::UpdateError &error) {
            report(label + u": "_s + error.technical_detail());
        } catch (const std::exception &error) {
            report(label + u": not a package a launcher can install: "_s
                   + QString::fromUtf8(error.what()));
        }
    }
    for (const auto &[name, kind] : leftovers(update_dir, index.entries)) {
        print(
            kind == Leftover::Unfinished
                ? u"warning: %1 was left by a run that did not finish; prune removes it"_s.arg(name)
                : u"warning: %1 is named by no entry; prune removes it after its grace"_s.arg(
                    name));
    }
    if (problems == 0)
        problems += check_lists(update_dir, index.entries);
    if (problems == 0)
        print_paths(index.entries, index.latest.value_or(highest));
    if (problems == 0 && arguments.options.contains(u"simulate"_s)) {
        const std::filesystem::path install = to_path(arguments.options[u"simulate"_s]);
        problems += simulate(update_dir, install, keys);
    }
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

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const publish::Parsed parsed =
        publish::parse_command_line(QCoreApplication::arguments().mid(1));
    if (!parsed.arguments) {
        std::fputs(qPrintable(parsed.text), parsed.code == publish::EXIT_DONE ? stdout : stderr);
        return parsed.code;
    }
    const Arguments &arguments = *parsed.arguments;
    const QString &command = arguments.command;
    try {
        // One writer at a time: two publishes at once would each pack against the same latest
        // list and write the same package name with other bytes.
        std::optional<publish::DirectoryLock> lock;
        const bool writes =
            QStringList{u"add"_s, u"resign"_s, u"revert"_s, u"squash"_s, u"prune"_s}.contains(
                command)
            && !arguments.flags.contains(u"dry-run"_s);
        if (writes && !arguments.positional.isEmpty()) {
            const std::filesystem::path update_dir = to_path(arguments.positional[0]);
            if (command == u"add")
                std::filesystem::create_directories(update_dir);
            lock.emplace(update_dir, LOCK_WAIT);
        }
        if (command == u"keygen")
            return keygen(arguments);
        if (command == u"add")
            return add(arguments);
        if (command == u"resign")
            return resign(arguments);
        if (command == u"revert")
            return revert(arguments);
        if (command == u"squash")
            return squash(arguments);
        if (command == u"prune")
            return prune(arguments);
        return check(arguments);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "brennoch-publish: error: %s\n", error.what());
        return publish::EXIT_REFUSED;
    }
}
