#include "tree_cache.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>

#include <QFile>
#include <QSet>

#include "fs/atomic_file.h"
#include "fs/path_text.h"
#include "history.h"
#include "proof_record.h"
#include "updater/formats/sha256.h"
#include "updater/install/tree_check.h"

namespace publish {
namespace {

using namespace Qt::Literals::StringLiterals;
using fs::to_path;

// The folder the tree published last was read from ("ROOT FOLDER"), then one line per file of
// it: "SIZE MODIFIED SHA256 PATH".
constexpr char RECORD[] = "published.txt";
constexpr char OBJECTS[] = "files";
constexpr char INCOMING[] = ".incoming-";
constexpr char REBUILD[] = "rebuild";

struct Recorded {
    qint64 size = 0;
    qint64 modified = 0;
    QByteArray sha256;
};

constexpr char ROOT[] = "ROOT ";

// The folder a tree is read from, as one text whatever way it is named.
QByteArray root_text(const std::filesystem::path &tree)
{
    std::error_code error;
    const std::filesystem::path root = std::filesystem::weakly_canonical(tree, error);
    return fs::to_qstring(error ? tree : root).toUtf8();
}

// The record of the files of the tree last read from `root`; nothing for another folder, where
// a file of the same size and time may hold other bytes.
QHash<QString, Recorded> read_record(const std::filesystem::path &path,
                                     const std::filesystem::path &root)
{
    QHash<QString, Recorded> record;
    QFile file(fs::to_qstring(path));
    if (!file.open(QIODevice::ReadOnly))
        return record;
    const QList<QByteArray> lines = file.readAll().split('\n');
    if (lines.value(0) != ROOT + root_text(root))
        return record;
    for (const QByteArray &line : lines.sliced(1)) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 4)
            continue;
        bool size_ok = false;
        bool modified_ok = false;
        Recorded entry{fields[0].toLongLong(&size_ok), fields[1].toLongLong(&modified_ok),
                       fields[2]};
        if (!size_ok || !modified_ok)
            continue;
        // The path is the rest of the line, spaces and all.
        const qsizetype at = fields[0].size() + fields[1].size() + fields[2].size() + 3;
        record.insert(QString::fromUtf8(line.sliced(at)), entry);
    }
    return record;
}

} // namespace

TreeCache::TreeCache(const std::filesystem::path &update_dir)
    : update_dir_(update_dir), folder_(update_dir / TREE_CACHE_FOLDER)
{
}

std::optional<TreeCache::Seen> TreeCache::seen(const std::filesystem::path &file)
{
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error)
        return std::nullopt;
    const auto modified = std::filesystem::last_write_time(file, error);
    if (error)
        return std::nullopt;
    return Seen{static_cast<qint64>(size),
                static_cast<qint64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        modified.time_since_epoch())
                                        .count())};
}

updater::FileList TreeCache::list_of_tree(const std::filesystem::path &tree,
                                          const QStringList &members,
                                          const std::optional<updater::FileList> &latest)
{
    const QHash<QString, Recorded> record = read_record(folder_ / RECORD, tree);
    // A file written about when the record was can change again within the file system's clock
    // tick (a second on some systems) and keep its time: its time proves nothing.
    constexpr qint64 TICKS_OF_DOUBT = 2'000'000'000; // nanoseconds
    const std::optional<Seen> recorded_at = seen(folder_ / RECORD);
    QHash<QString, updater::ListedFile> known;
    seen_.clear();
    for (const QString &member : members) {
        const std::optional<Seen> now = seen(tree / to_path(member));
        if (!now)
            continue;
        seen_.insert(member, *now);
        const auto recorded = record.constFind(member);
        const std::optional<updater::ListedFile> listed =
            latest ? latest->find(member) : std::nullopt;
        if (recorded != record.constEnd() && listed && listed->path == member
            && listed->size == recorded->size && listed->sha256.hex() == recorded->sha256
            && Seen{recorded->size, recorded->modified} == *now && recorded_at
            && recorded->modified < recorded_at->modified - TICKS_OF_DOUBT)
            known.insert(member, *listed);
    }
    return publish::list_of_tree(tree, members, known);
}

std::filesystem::path TreeCache::object(const updater::Sha256Digest &digest) const
{
    return folder_ / OBJECTS / to_path(QString::fromLatin1(digest.hex()));
}

bool TreeCache::holds(const updater::FileList &list) const
{
    for (const updater::ListedFile &file : list.files()) {
        std::error_code error;
        const auto size = std::filesystem::file_size(object(file.sha256), error);
        if (error || static_cast<qint64>(size) != file.size)
            return false;
    }
    return true;
}

void TreeCache::rebuild(const QList<updater::UpdateEntry> &entries, const updater::FileList &latest)
{
    std::printf("installing version %d once, to keep its files in %s\n", entries.last().version,
                TREE_CACHE_FOLDER);
    std::fflush(stdout);
    const std::filesystem::path work = folder_ / REBUILD;
    const std::filesystem::path tree = work / "tree";
    const std::filesystem::path objects = work / OBJECTS;
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(objects);
    install_history(update_dir_, entries, entries.last().version, tree, work / "unpacked");
    if (!updater::damaged_files(tree, latest, [](int, int) {}).isEmpty())
        throw std::runtime_error("installing the history does not leave the files the latest "
                                 "file list names; brennoch-publish check says more");
    for (const updater::ListedFile &file : latest.files()) {
        const std::filesystem::path copy =
            objects / to_path(QString::fromLatin1(file.sha256.hex()));
        if (!std::filesystem::exists(copy))
            std::filesystem::rename(tree / to_path(file.path), copy);
    }
    std::filesystem::remove_all(folder_ / OBJECTS);
    std::filesystem::rename(objects, folder_ / OBJECTS);
    std::filesystem::remove_all(work);
}

std::filesystem::path TreeCache::file_of(const updater::ListedFile &file,
                                         const QList<updater::UpdateEntry> &entries,
                                         const updater::FileList &latest)
{
    if (!checked_ && !holds(latest))
        rebuild(entries, latest);
    checked_ = true;
    const auto is_listed = [&](const std::filesystem::path &path) {
        std::error_code error;
        return static_cast<qint64>(std::filesystem::file_size(path, error)) == file.size && !error
               && updater::sha256_of_file(path) == file.sha256;
    };
    std::filesystem::path path = object(file.sha256);
    if (!is_listed(path)) {
        rebuild(entries, latest);
        if (!is_listed(path))
            throw std::runtime_error("cannot keep " + file.path.toStdString() + " of version "
                                     + std::to_string(entries.last().version));
    }
    return path;
}

void TreeCache::take(const std::filesystem::path &tree, const updater::FileList &list)
{
    const std::filesystem::path objects = folder_ / OBJECTS;
    std::filesystem::create_directories(objects);
    for (const updater::ListedFile &file : list.files()) {
        const std::filesystem::path copy = object(file.sha256);
        std::error_code error;
        if (static_cast<qint64>(std::filesystem::file_size(copy, error)) == file.size && !error)
            continue;
        // A copy, not a link: the operator may write over the tree's files in place.
        const std::filesystem::path incoming =
            objects / (INCOMING + std::string(file.sha256.hex().constData()));
        std::filesystem::copy_file(tree / to_path(file.path), incoming,
                                   std::filesystem::copy_options::overwrite_existing);
        // A rename onto a file fails on Windows; the wrong copy goes first.
        std::filesystem::remove(copy, error);
        std::filesystem::rename(incoming, copy);
    }
}

bool TreeCache::copy_to(const updater::FileList &list, const std::filesystem::path &tree) const
{
    if (!holds(list))
        return false;
    for (const updater::ListedFile &file : list.files()) {
        const std::filesystem::path target = tree / to_path(file.path);
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::copy_file(object(file.sha256), target);
    }
    return updater::damaged_files(tree, list, [](int, int) {}).isEmpty();
}

void TreeCache::settle(const std::optional<std::filesystem::path> &tree,
                       const updater::FileList &list)
{
    QByteArray text = tree ? ROOT + root_text(*tree) + '\n' : QByteArray();
    QSet<QByteArray> named;
    for (const updater::ListedFile &file : list.files()) {
        named.insert(file.sha256.hex());
        if (!tree)
            continue;
        const auto before = seen_.constFind(file.path);
        const std::optional<Seen> now = seen(*tree / to_path(file.path));
        if (before == seen_.constEnd() || !now || *now != *before || now->size != file.size)
            continue;
        text += QByteArray::number(now->size) + ' ' + QByteArray::number(now->modified) + ' '
                + file.sha256.hex() + ' ' + file.path.toUtf8() + '\n';
    }
    std::filesystem::create_directories(folder_);
    fs::write_replacing(folder_ / RECORD, text);
    // The tree the next check starts from stays too.
    const ProofRecord record(update_dir_);
    if (const auto &proven = record.tree()) {
        try {
            const updater::FileList kept = read_list(update_dir_, proven->second);
            for (const updater::ListedFile &file : kept.files())
                named.insert(file.sha256.hex());
        } catch (const std::runtime_error &) {
        }
    }
    std::error_code error;
    // What a rebuild cut off left.
    std::filesystem::remove_all(folder_ / REBUILD, error);
    for (const auto &item : std::filesystem::directory_iterator(folder_ / OBJECTS, error)) {
        if (!named.contains(QByteArray::fromStdString(item.path().filename().string())))
            std::filesystem::remove(item.path(), error);
    }
}

} // namespace publish
