#include "history.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include "engine_failure.h"
#include "fs/atomic_file.h"
#include "fs/path_text.h"
#include "updater/formats/sha256.h"
#include "updater/install/install_records.h"
#include "updater/install/install_version.h"
#include "updater/install/safe_extract.h"
#include "updater/update_error.h"

namespace publish {
namespace {

using namespace Qt::Literals::StringLiterals;
using fs::to_path;
using fs::to_qstring;

QString relative_name(const std::filesystem::path &path, const std::filesystem::path &root)
{
    return QString::fromStdU16String(path.lexically_relative(root).generic_u16string());
}

} // namespace

updater::FileList list_of_tree(const std::filesystem::path &tree, const QStringList &members)
{
    QList<updater::ListedFile> files;
    for (const QString &member : members) {
        const std::filesystem::path file = tree / to_path(member);
        files.append({member, static_cast<qint64>(std::filesystem::file_size(file)),
                      updater::sha256_of_file(file)});
    }
    try {
        return updater::FileList(std::move(files));
    } catch (const updater::FileListError &error) {
        throw std::runtime_error(std::string("the tree cannot be listed: ") + error.what());
    }
}

QStringList files_below(const std::filesystem::path &tree)
{
    QStringList names;
    for (auto it = std::filesystem::recursive_directory_iterator(tree);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file() && !it->is_symlink())
            names.append(relative_name(it->path(), tree));
    }
    names.sort();
    return names;
}

updater::FileList read_list(const std::filesystem::path &update_dir,
                            const updater::FileListReference &reference)
{
    const std::filesystem::path path = update_dir / to_path(reference.filename);
    QFile file(to_qstring(path));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("the file list " + path.string() + " is missing or unreadable");
    const QByteArray text = file.readAll();
    if (text.size() != reference.size || updater::Sha256Digest::of(text) != reference.sha256)
        throw std::runtime_error("the file list " + path.string()
                                 + " is not the one Updates.xml names");
    try {
        return updater::parse_file_list(text);
    } catch (const updater::FileListError &error) {
        throw std::runtime_error("the file list " + path.string()
                                 + " cannot be read: " + error.what());
    }
}

updater::FileListReference list_reference(const updater::FileList &list)
{
    const QByteArray text = updater::file_list_text(list);
    const updater::Sha256Digest digest = updater::Sha256Digest::of(text);
    return {u"files-%1.txt"_s.arg(digest.text().first(24)), digest, text.size()};
}

updater::FileListReference write_list(const std::filesystem::path &update_dir,
                                      const updater::FileList &list)
{
    const QByteArray text = updater::file_list_text(list);
    const updater::FileListReference reference = list_reference(list);
    const std::filesystem::path path = update_dir / to_path(reference.filename);
    try {
        read_list(update_dir, reference);
        return reference;
    } catch (const std::runtime_error &) {
    }
    fs::write_replacing(path, text);
    return reference;
}

void install_history(const std::filesystem::path &update_dir,
                     const QList<updater::UpdateEntry> &entries, int last,
                     const std::filesystem::path &tree, const std::filesystem::path &scratch,
                     const VersionInstalled &installed)
{
    std::filesystem::create_directories(tree);
    const auto versions =
        std::count_if(entries.cbegin(), entries.cend(),
                      [&](const updater::UpdateEntry &e) { return e.version <= last; });
    // A long history of a large game takes a while: once it has taken a second, each version
    // says so.
    QElapsedTimer clock;
    clock.start();
    int done = 0;
    std::optional<updater::FileList> previous;
    for (const updater::UpdateEntry &entry : entries) {
        if (entry.version > last)
            break;
        if (clock.elapsed() > 1000) {
            std::fprintf(stdout, "installing the history: version %d (%d of %d)\n", entry.version,
                         done + 1, static_cast<int>(versions));
            std::fflush(stdout);
        }
        ++done;
        const std::optional<updater::FileList> list =
            entry.files ? std::optional(read_list(update_dir, *entry.files)) : std::nullopt;
        const std::filesystem::path unpacked =
            scratch / to_path(u"unpacked-%1"_s.arg(entry.version));
        std::filesystem::remove_all(unpacked);
        std::filesystem::create_directories(unpacked);
        try {
            updater::_safe_extract(update_dir / to_path(entry.filename), unpacked);
        } catch (const updater::UpdateError &error) {
            throw std::runtime_error(entry.filename.toStdString() + ": "
                                     + failure_sentence(error).toStdString());
        }
        try {
            updater::install_version({.version = entry.version, .unpacked = unpacked, .list = list},
                                     tree, previous, nullptr);
        } catch (const updater::UpdateError &error) {
            throw std::runtime_error("version " + std::to_string(entry.version) + ": "
                                     + failure_sentence(error).toStdString());
        }
        std::filesystem::remove_all(unpacked);
        if (installed)
            installed(entry, list, tree);
        previous = list;
    }
}

std::optional<updater::FileList> latest_tree(const std::filesystem::path &update_dir,
                                             const QList<updater::UpdateEntry> &entries)
{
    if (entries.isEmpty())
        return std::nullopt;
    if (entries.last().files)
        return read_list(update_dir, *entries.last().files);
    QTemporaryDir scratch;
    if (!scratch.isValid())
        throw std::runtime_error("cannot create a scratch directory");
    const std::filesystem::path tree = to_path(scratch.filePath(u"tree"_s));
    install_history(update_dir, entries, entries.last().version, tree, to_path(scratch.path()));
    return list_of_tree(tree, files_below(tree));
}

QList<updater::UpdateEntry> with_lists(const std::filesystem::path &update_dir,
                                       QList<updater::UpdateEntry> entries)
{
    if (std::all_of(entries.cbegin(), entries.cend(),
                    [](const updater::UpdateEntry &e) { return e.files.has_value(); }))
        return entries;
    QTemporaryDir scratch;
    if (!scratch.isValid())
        throw std::runtime_error("cannot create a scratch directory");
    const std::filesystem::path tree = to_path(scratch.filePath(u"tree"_s));
    QList<updater::UpdateEntry> listed = entries;
    install_history(
        update_dir, entries, entries.last().version, tree, to_path(scratch.path()),
        [&](const updater::UpdateEntry &entry, const std::optional<updater::FileList> &list,
            const std::filesystem::path &installed) {
            if (list)
                return;
            // A version with a list whose package brings what only the launcher writes is one
            // that launchers refuse.
            const QStringList own = updater::launcher_paths_in(
                installed, updater::InstallRecords::configured(installed).record_paths(installed),
                Qt::CaseInsensitive);
            if (!own.isEmpty())
                throw std::runtime_error(
                    "version " + std::to_string(entry.version) + " of the history leaves "
                    + own.join(u", "_s).toStdString()
                    + ", which only the launcher writes; launchers would refuse its package once "
                      "it had a file list, so none were added: publish the game's tree into a new "
                      "update directory");
            const auto at =
                std::find_if(listed.begin(), listed.end(), [&](const updater::UpdateEntry &e) {
                    return e.version == entry.version;
                });
            at->files = write_list(update_dir, list_of_tree(installed, files_below(installed)));
        });
    return listed;
}

} // namespace publish
