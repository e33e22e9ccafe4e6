#pragma once

#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

namespace fs {

// One entry below a folder: its path relative to where the listing started, and what it is.
struct TreeEntry {
    enum class Kind { File, Folder, Link };
    std::filesystem::path relative;
    Kind kind = Kind::File;
};

// The entries of `folder` itself, in no particular order. On Windows the listing takes the
// extended-length form, so it also reads folders whose path passes 260 characters.
std::vector<TreeEntry> folder_entries(const std::filesystem::path &folder, std::error_code &error);

// Everything below `root`, each folder before what it holds; a link is listed, never entered.
// Throws std::filesystem::filesystem_error when a folder cannot be read.
std::vector<TreeEntry> walk_tree(const std::filesystem::path &root);

// walk_tree's entries, in its order, handed to `visit` one by one as each folder is read: only
// one folder's entries at a time are held, however many files the tree has. What `visit` throws
// ends the walk.
void visit_tree(const std::filesystem::path &root,
                const std::function<void(const TreeEntry &)> &visit);

// Deletes what it can below `directory`, then the directory itself; links, `directory` itself
// too, are removed as links, never what they lead to. Ignores every failure.
void remove_tree_best_effort(const std::filesystem::path &directory);

// A symbolic link or, on Windows, any reparse point (a junction too): the standard library of
// MinGW-w64 sees neither and reports what the link leads to. False when it cannot be read.
bool is_link(const std::filesystem::path &path);

} // namespace fs
