#include "fs/tree_walk.h"

#ifdef _WIN32
#include "win/win_platform.h"
#endif

namespace fs {

bool is_link(const std::filesystem::path &path)
{
#ifdef _WIN32
    return win_platform::is_reparse_point(path.wstring());
#else
    std::error_code error;
    return std::filesystem::is_symlink(std::filesystem::symlink_status(path, error));
#endif
}

namespace {

void remove_link(const std::filesystem::path &path)
{
#ifdef _WIN32
    win_platform::remove_link(path.wstring());
#else
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
#endif
}

} // namespace

std::vector<TreeEntry> folder_entries(const std::filesystem::path &folder, std::error_code &error)
{
    std::vector<TreeEntry> entries;
    error.clear();
#ifdef _WIN32
    std::vector<win_platform::FolderEntry> listed;
    const std::filesystem::path absolute =
        std::filesystem::absolute(folder, error).lexically_normal();
    if (error)
        return entries;
    if (const unsigned long code = win_platform::list_folder(absolute.wstring(), listed)) {
        error = std::error_code(static_cast<int>(code), std::system_category());
        return entries;
    }
    for (const win_platform::FolderEntry &entry : listed) {
        entries.push_back(
            {std::filesystem::path(entry.name), entry.reparse_point ? TreeEntry::Kind::Link
                                                : entry.directory   ? TreeEntry::Kind::Folder
                                                                    : TreeEntry::Kind::File});
    }
#else
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        // The kind the listing itself gives (d_type), so most entries cost no lookup of their
        // own; a link's kind is asked without following it.
        std::error_code kind_error;
        const bool link = it->is_symlink(kind_error);
        const bool folder = !link && it->is_directory(kind_error);
        entries.push_back({it->path().filename(), link     ? TreeEntry::Kind::Link
                                                  : folder ? TreeEntry::Kind::Folder
                                                           : TreeEntry::Kind::File});
    }
#endif
    return entries;
}

namespace {

void visit_below(const std::filesystem::path &root, const std::filesystem::path &relative,
                 const std::function<void(const TreeEntry &)> &visit)
{
    const std::filesystem::path folder = relative.empty() ? root : root / relative;
    std::error_code error;
    std::vector<TreeEntry> entries = folder_entries(folder, error);
    if (error)
        throw std::filesystem::filesystem_error("cannot read the folder", folder, error);
    for (TreeEntry &entry : entries) {
        entry.relative = relative.empty() ? entry.relative : relative / entry.relative;
        visit(entry);
        if (entry.kind == TreeEntry::Kind::Folder)
            visit_below(root, entry.relative, visit);
    }
}

} // namespace

std::vector<TreeEntry> walk_tree(const std::filesystem::path &root)
{
    std::vector<TreeEntry> walked;
    visit_tree(root, [&walked](const TreeEntry &entry) { walked.push_back(entry); });
    return walked;
}

void visit_tree(const std::filesystem::path &root,
                const std::function<void(const TreeEntry &)> &visit)
{
    visit_below(root, {}, visit);
}

void remove_tree_best_effort(const std::filesystem::path &directory)
{
    // A link standing where the folder was is the player's: it goes, what it leads to stays.
    if (is_link(directory)) {
        remove_link(directory);
        return;
    }
    std::error_code error;
    for (const TreeEntry &entry : folder_entries(directory, error)) {
        const std::filesystem::path path = directory / entry.relative;
        std::error_code entry_error;
        if (entry.kind == TreeEntry::Kind::Link)
            remove_link(path);
        else if (entry.kind == TreeEntry::Kind::Folder)
            remove_tree_best_effort(path);
        else
            std::filesystem::remove(path, entry_error);
    }
    std::filesystem::remove(directory, error);
}

} // namespace fs
