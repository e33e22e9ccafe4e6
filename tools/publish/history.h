#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include <QHash>
#include <QList>
#include <QStringList>

#include "updater/formats/file_list.h"
#include "updater/formats/update_entry.h"

namespace publish {

// The list of `members` below `tree`: each file's size and SHA-256, hashed on every core; a
// member that `known` holds is taken from there unread.
updater::FileList list_of_tree(const std::filesystem::path &tree, const QStringList &members,
                               const QHash<QString, updater::ListedFile> &known = {});

// Every regular file below `tree`, as member names, sorted.
QStringList files_below(const std::filesystem::path &tree);

// The list `reference` names in `update_dir`, exactly the one it names. Throws
// std::runtime_error.
updater::FileList read_list(const std::filesystem::path &update_dir,
                            const updater::FileListReference &reference);

// How an entry names `list`: a file name its content decides, its digest and size.
updater::FileListReference list_reference(const updater::FileList &list);

// Writes `list` into `update_dir` under a name its content decides, so a name never stands for
// two lists; an identical list already there is kept. Returns how an entry names it.
updater::FileListReference write_list(const std::filesystem::path &update_dir,
                                      const updater::FileList &list);

// Called after each version of a history has been installed in the tree as a launcher installs
// it; `list` is the version's list when it has one.
using VersionInstalled = std::function<void(const updater::UpdateEntry &entry,
                                            const std::optional<updater::FileList> &list,
                                            const std::filesystem::path &tree)>;

// What a folder holds before a history is installed into it: the version whose tree it is (0
// for an empty folder) and that version's list.
struct InstalledAlready {
    int version = 0;
    std::optional<updater::FileList> list = std::nullopt;
};

// Installs the packages of `entries` up to version `last`, in order, into the folder `tree`
// (empty, or holding the tree of `already`, whose versions it then skips) with the launcher's
// own install step, each package unpacked in `scratch` first. Throws std::runtime_error.
void install_history(const std::filesystem::path &update_dir,
                     const QList<updater::UpdateEntry> &entries, int last,
                     const std::filesystem::path &tree, const std::filesystem::path &scratch,
                     const VersionInstalled &installed = {}, const InstalledAlready &already = {});

// The tree of the last of `entries`: its list, or for a version without one, what installing the
// history leaves. Nothing for an empty history. Writes nothing. Throws std::runtime_error.
std::optional<updater::FileList> latest_tree(const std::filesystem::path &update_dir,
                                             const QList<updater::UpdateEntry> &entries);

// `entries` with a list for every version: a directory published before versions carried lists
// gets them from installing its history. Writes the lists it makes. Throws std::runtime_error.
QList<updater::UpdateEntry> with_lists(const std::filesystem::path &update_dir,
                                       QList<updater::UpdateEntry> entries);

} // namespace publish
