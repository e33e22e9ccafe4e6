#include "updater/install/chain_steps.h"

#include "fs/path_text.h"
#include "fs/tree_walk.h"
#include "updater/install/overlay_tree.h"
#include "updater/install/patch_install.h"
#include "updater/update_error.h"

namespace updater {

using namespace Qt::Literals::StringLiterals;

void check_step(const std::filesystem::path &step, const FileList &list, int version,
                const std::optional<PatchIndex> &made_by)
{
    QHash<QString, PatchedFile> made;
    if (made_by) {
        for (const PatchedFile &file : made_by->files)
            made.insert(file.path, file);
    }
    fs::visit_tree(step, [&](const fs::TreeEntry &entry) {
        if (entry.kind == fs::TreeEntry::Kind::Folder)
            return;
        const QString path = fs::to_qstring(entry.relative.generic_u16string());
        const std::optional<ListedFile> listed = list.find(path);
        if (entry.kind == fs::TreeEntry::Kind::Link || !listed || listed->path != path)
            throw UpdateError(FailureCode::PackageCorrupted,
                              u"O pacote da versão "_s + QString::number(version)
                                  + u" traz um arquivo que a lista não registra: "_s + path);
        const auto record = made.constFind(path);
        if (record != made.constEnd()
            && (record->result_sha256 != listed->sha256 || record->result_size != listed->size))
            throw UpdateError(FailureCode::PackageCorrupted,
                              u"A correção da versão "_s + QString::number(version)
                                  + u" faz um arquivo que a lista não registra: "_s + path);
    });
}

void add_chain_step(const std::filesystem::path &chain, const std::filesystem::path &step,
                    const FileList &list, const std::filesystem::path &spare,
                    const std::optional<PatchIndex> &made_by)
{
    if (made_by) {
        for (const PatchedFile &file : made_by->files) {
            if (!file.delta)
                continue;
            const std::filesystem::path old = chain / fs::to_path(file.path);
            std::error_code error;
            if (std::filesystem::is_regular_file(std::filesystem::symlink_status(old, error))) {
                const std::filesystem::path kept = spare / fs::to_path(file.path);
                std::filesystem::create_directories(kept.parent_path());
                std::filesystem::rename(old, kept);
            }
        }
    }
    // Deepest first, so a folder is looked at once what it held is gone. The chain is the run's
    // own folder: nothing in it is anyone else's.
    std::vector<fs::TreeEntry> entries = fs::walk_tree(chain);
    for (auto entry = entries.crbegin(); entry != entries.crend(); ++entry) {
        const std::filesystem::path path = chain / entry->relative;
        if (entry->kind == fs::TreeEntry::Kind::Folder) {
            std::error_code ignored;
            if (std::filesystem::is_empty(path, ignored))
                std::filesystem::remove(path);
        } else if (!list.find(fs::to_qstring(entry->relative.generic_u16string()))) {
            std::filesystem::remove(path);
        }
    }
    _overlay_tree(step, chain);
}

void UncheckedResults::add_step(const std::filesystem::path &step,
                                const std::optional<PatchIndex> &made_by, bool unread)
{
    for (auto file = files_.begin(); file != files_.end();) {
        std::error_code error;
        if (std::filesystem::exists(
                std::filesystem::symlink_status(step / fs::to_path(file.key()), error)))
            file = files_.erase(file);
        else
            ++file;
    }
    if (made_by && unread) {
        for (const PatchedFile &file : made_by->files)
            files_.insert(file.path, file);
    }
}

void UncheckedResults::check(const std::filesystem::path &chain, const FileList &list) const
{
    for (const PatchedFile &file : files_) {
        // A file a later version dropped is no longer in the chain.
        if (!list.find(file.path))
            continue;
        try {
            check_patched_file(chain / fs::to_path(file.path), file);
        } catch (const PatchError &error) {
            throw ChainResultError(error.what());
        }
    }
}

} // namespace updater
