#include "commands/add.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <QFile>
#include <QJsonValue>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "change_lists.h"
#include "commands/leftovers.h"
#include "commands/output.h"
#include "commands/signing_options.h"
#include "commands/tree_change.h"
#include "fs/path_text.h"
#include "history.h"
#include "package_writer.h"
#include "patch_writer.h"
#include "tree_cache.h"
#include "update_directory.h"
#include "updater/formats/manifest.h"
#include "updater/formats/publication.h"
#include "updater/formats/sha256.h"

namespace publish::commands {
namespace {

using namespace Qt::Literals::StringLiterals;
using fs::to_path;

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

// What `add` would do with the tree listed as `tree` after `latest`, in sum, and with `list` file
// by file; writes nothing.
void print_changes(const updater::FileList &tree, const std::optional<updater::FileList> &latest,
                   int version, bool list)
{
    const TreeChange change = change_of(tree, latest);
    warn_of_dropped_launcher_files(change.removed, version);
    qint64 bytes = 0;
    for (const updater::ListedFile &file : change.packed) {
        bytes += file.size;
        if (list)
            print(u"  would pack   %1 (%2 bytes)"_s.arg(file.path).arg(file.size));
    }
    for (const QString &path : change.removed) {
        if (list)
            print(u"  would remove %1"_s.arg(path));
    }
    json_set(u"dry_run"_s, true);
    json_wrote({}, version, std::nullopt);
    json_set(u"packed"_s, static_cast<int>(change.packed.size()));
    json_set(u"removed"_s, static_cast<int>(change.removed.size()));
    json_set(u"bytes_before_packing"_s, bytes);
    print(u"version %1 would pack %2 file(s), %3 MiB before packing, and remove %4; nothing was "
          "written"_s.arg(version)
              .arg(change.packed.size())
              .arg(static_cast<double>(bytes) / 1048576.0, 0, 'f', 1)
              .arg(change.removed.size()));
}

// Whether the index files are not yet what the publish of their last entry ends with: it was cut
// off between the manifest and version.txt, or (with `signing`) before the statement.
bool index_unfinished(const std::filesystem::path &update_dir, const publish::UpdateIndex &index,
                      const std::optional<publish::Signing> &signing)
{
    return index.latest != index.entries.last().version
           || (signing && !publish::publication_covers_index(update_dir));
}

// Writes what a publish of the index's last entry that was cut off did not: version.txt and the
// statement, or the statement alone.
publish::IndexWritten finish_index(const std::filesystem::path &update_dir,
                                   const publish::UpdateIndex &index,
                                   const std::optional<publish::Signing> &signing)
{
    const int last = index.entries.last().version;
    if (index.latest != last)
        return publish::write_index(update_dir, index.entries, last, signing);
    if (signing && !publish::publication_covers_index(update_dir))
        return {{QString::fromLatin1(updater::PUBLICATION_FILE)},
                publish::write_publication(update_dir, *signing)};
    return {};
}

struct Published {
    QString file_name;
    QString digest;
    int packed = 0;
    int removed = 0;
    bool finished_earlier_run = false; // only the statement was missing
    QString changes;                   // the change list's name, when there is a version before
    QStringList files;                 // every file written, in order
    std::optional<qint64> serial;      // the statement's, when it signed one
};

// The tree to publish: where its files are, and its list.
struct NewTree {
    std::filesystem::path folder;
    updater::FileList list;
    bool operators = true; // false for a tree the tool made, whose times mean nothing later
};

// Publishes `tree` as `version` after `entries` (every one with its list), whose last tree is
// `latest`: packs the files that are new or differ, and records what `latest` has and the tree
// lacks as removed. The list, then the package, then the index files go in, each complete before
// the next; `cache` takes in the new tree's files before the index names it and lets go of the
// old ones after.
Published publish_tree(const std::filesystem::path &update_dir, const NewTree &new_tree,
                       publish::TreeCache &cache, QList<updater::UpdateEntry> entries,
                       const std::optional<updater::FileList> &latest, int version,
                       const QString &name, const std::optional<publish::Signing> &signing)
{
    const std::filesystem::path &tree = new_tree.folder;
    QStringList all;
    for (const updater::ListedFile &file : new_tree.list.files())
        all.append(file.path);
    refuse_secrets(update_dir, tree, all, signing);
    const TreeChange change = change_of(new_tree.list, latest);
    warn_of_dropped_launcher_files(change.removed, version);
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
            published.serial = publish::write_publication(update_dir, *signing);
            published.files = {QString::fromLatin1(updater::PUBLICATION_FILE)};
            published.file_name = entries.last().filename;
            published.digest = entries.last().sha256_text();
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
    std::optional<publish::WrittenChanges> changes;
    try {
        // What a launcher holding the latest list fetches instead of the whole new one.
        if (latest && !entries.isEmpty())
            changes = publish::write_changes(update_dir, *latest, list);
        publish::write_package(tree, members, package);
        if (patch_package) {
            patch = publish::write_patch_package(
                cache, entries, *latest, tree, change.packed, *patch_package,
                static_cast<qint64>(std::filesystem::file_size(package)));
        }
    } catch (...) {
        // Nothing names the new list or package yet: a failed publish leaves the folder as it
        // was.
        std::error_code ignored;
        if (list_is_new)
            std::filesystem::remove(list_file, ignored);
        if (changes && changes->new_file)
            std::filesystem::remove(update_dir / to_path(changes->reference.filename), ignored);
        std::filesystem::remove(package, ignored);
        if (patch_package)
            std::filesystem::remove(*patch_package, ignored);
        throw;
    }
    const updater::Sha256Digest digest = updater::sha256_of_file(package);
    published.digest = digest.text();
    published.changes = changes ? changes->reference.filename : QString();
    if (list_is_new)
        published.files.append(reference.filename);
    if (changes && changes->new_file)
        published.files.append(changes->reference.filename);
    published.files.append(published.file_name);
    if (patch)
        published.files.append(patch->filename);
    entries.append(
        updater::UpdateEntry{.version = version,
                             .filename = published.file_name,
                             .sha256 = digest,
                             .size = static_cast<qint64>(std::filesystem::file_size(package)),
                             .files = reference,
                             .changes = changes ? std::optional(changes->reference) : std::nullopt,
                             .patch = patch});
    cache.take(tree, list);
    const publish::IndexWritten index = publish::write_index(
        update_dir, publish::with_sizes(update_dir, entries), version, signing);
    published.files += index.files;
    published.serial = index.serial;
    cache.settle(new_tree.operators ? std::optional(tree) : std::nullopt, list);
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
        const std::string above = "--version must be a whole number above the last version ("
                                  + std::to_string(last) + ")";
        if (!wanted)
            throw UsageError(above);
        if (*wanted <= last)
            throw std::runtime_error(above);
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
        throw UsageError("--name must be letters, digits, '.', '_' or '-'");
    return name;
}

void print_published(const Published &published, int version, bool signed_)
{
    json_wrote(published.files, version, published.serial);
    json_set(u"package"_s, published.file_name);
    json_set(u"sha256"_s, published.digest);
    json_set(u"packed"_s, published.packed);
    json_set(u"removed"_s, published.removed);
    json_set(u"signed"_s, signed_);
    json_set(u"changes"_s, published.changes.isEmpty() ? QJsonValue() : published.changes);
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

} // namespace

int add(const Arguments &arguments)
{
    if (arguments.positional.size() != 2)
        return usage(arguments);
    const bool list = lists_every_file(arguments);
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
    if (!dry_run) {
        std::filesystem::create_directories(update_dir);
        // What a cut-off run left is no use to this one: it writes its own.
        remove_unfinished(update_dir);
    }
    const publish::UpdateIndex index = publish::read_index(update_dir);
    const QList<updater::UpdateEntry> entries =
        dry_run ? index.entries : publish::with_lists(update_dir, index.entries);
    const std::optional<updater::FileList> latest = publish::latest_tree(update_dir, entries);
    publish::TreeCache cache(update_dir);
    const NewTree new_tree{tree, cache.list_of_tree(tree, publish::collect_files(tree), latest)};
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
    // The tree published last is published: the same add run again, after it finished or was
    // cut off, ends as the first run would have.
    if (latest) {
        const TreeChange change = change_of(new_tree.list, *latest);
        if (change.packed.isEmpty() && change.removed.isEmpty()) {
            const int last = index.entries.last().version;
            const bool unfinished = index_unfinished(update_dir, index, key);
            json_set(u"already_published"_s, true);
            json_set(u"dry_run"_s, dry_run);
            json_wrote({}, last, std::nullopt);
            if (dry_run) {
                print(u"The game tree is already published as version %1%2; nothing was "
                      "written"_s.arg(last)
                          .arg(unfinished ? u" (the index files of an earlier run that was cut off "
                                            "would be finished)"_s
                                          : QString()));
                return 0;
            }
            if (unfinished) {
                const publish::IndexWritten written = finish_index(update_dir, index, key);
                json_wrote(written.files, last, written.serial);
            }
            // A run cut off after the index may not have settled the cache.
            cache.take(tree, new_tree.list);
            cache.settle(tree, new_tree.list);
            print(u"The game tree is already published as version %1%2"_s.arg(last).arg(
                unfinished ? u"; finished the index files an earlier run left unfinished"_s
                           : QString()));
            return 0;
        }
    }
    const int version = next_version(arguments, index.entries);
    if (dry_run) {
        print_changes(new_tree.list, latest, version, list);
        return 0;
    }
    print_published(publish_tree(update_dir, new_tree, cache, entries, latest, version, name, key),
                    version, key.has_value());
    return 0;
}

int revert(const Arguments &arguments)
{
    if (arguments.positional.size() != 1 || !arguments.options.contains(u"to"_s))
        return usage(arguments);
    const bool list = lists_every_file(arguments);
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
    const bool dry_run = arguments.flags.contains(u"dry-run"_s);
    if (!dry_run)
        remove_unfinished(update_dir);
    const QList<updater::UpdateEntry> entries =
        dry_run ? index.entries : publish::with_lists(update_dir, index.entries);

    QTemporaryDir scratch;
    if (!scratch.isValid())
        throw std::runtime_error("cannot create a scratch directory");
    const std::filesystem::path tree = to_path(scratch.filePath(u"tree"_s));
    publish::install_history(update_dir, entries, *target, tree, to_path(scratch.path()));
    const NewTree new_tree{tree, publish::list_of_tree(tree, publish::collect_files(tree)), false};
    if (dry_run) {
        print_changes(new_tree.list, publish::latest_tree(update_dir, entries), version, list);
        print(u"Version %1 would have the tree of version %2"_s.arg(version).arg(*target));
        return 0;
    }
    publish::TreeCache cache(update_dir);
    const Published published =
        publish_tree(update_dir, new_tree, cache, entries,
                     publish::latest_tree(update_dir, entries), version, name, key);
    print_published(published, version, key.has_value());
    print(u"Version %1 has the tree of version %2"_s.arg(version).arg(*target));
    return 0;
}

} // namespace publish::commands
