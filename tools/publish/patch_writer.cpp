#include "patch_writer.h"

#include <cstdio>

#include <QFile>
#include <QTemporaryDir>

#include "fs/mapped_file.h"
#include "fs/path_text.h"
#include "package_writer.h"
#include "updater/formats/patch.h"
#include "updater/formats/sha256.h"

namespace publish {

namespace {

using namespace Qt::Literals::StringLiterals;

void write_file(const std::filesystem::path &path, QByteArrayView bytes)
{
    std::filesystem::create_directories(path.parent_path());
    QFile file(fs::to_qstring(path));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes.data(), bytes.size()) != bytes.size())
        throw std::runtime_error("cannot write " + path.string());
}

void place_whole(const std::filesystem::path &from, const std::filesystem::path &to)
{
    std::filesystem::create_directories(to.parent_path());
    std::error_code linked;
    std::filesystem::create_hard_link(from, to, linked);
    if (linked)
        std::filesystem::copy_file(from, to);
}

} // namespace

std::optional<updater::PatchReference>
write_patch_package(TreeCache &cache, const QList<updater::UpdateEntry> &entries,
                    const updater::FileList &previous, const std::filesystem::path &tree,
                    const QList<updater::ListedFile> &packed, const std::filesystem::path &package,
                    qint64 full_size)
{
    const bool any_base = std::any_of(packed.cbegin(), packed.cend(), [&](const auto &file) {
        const std::optional<updater::ListedFile> before = previous.find(file.path);
        return before && before->path == file.path;
    });
    if (entries.isEmpty() || !any_base)
        return std::nullopt;
    QTemporaryDir scratch;
    if (!scratch.isValid())
        throw std::runtime_error("cannot make a scratch folder for the patch");
    const std::filesystem::path root = fs::to_path(scratch.path());
    const std::filesystem::path patch_tree = root / "patch";

    updater::PatchIndex index{entries.last().version, {}};
    int deltas = 0;
    for (const updater::ListedFile &file : packed) {
        const std::filesystem::path result_path = tree / fs::to_path(file.path);
        const std::filesystem::path target = patch_tree / fs::to_path(file.path);
        const std::optional<updater::ListedFile> before = previous.find(file.path);
        updater::PatchedFile entry{file.path, false, std::nullopt, 0, file.sha256, file.size};
        if (before && before->path == file.path
            && before->size + file.size <= updater::DELTA_LIMIT) {
            const std::filesystem::path base_path = cache.file_of(*before, entries, previous);
            const fs::MappedFile base(base_path);
            const fs::MappedFile result(result_path);
            if (!base.ok() || !result.ok())
                throw std::runtime_error("cannot read " + file.path.toStdString());
            const QByteArray delta = updater::make_delta(base.bytes(), result.bytes());
            if (delta.size() < file.size) {
                write_file(target, delta);
                // The member carries the bit of the file the delta makes, as a whole one would.
                using std::filesystem::perms;
                if ((std::filesystem::status(result_path).permissions() & perms::owner_exec)
                    != perms::none)
                    std::filesystem::permissions(target, perms::owner_exec,
                                                 std::filesystem::perm_options::add);
                entry.delta = true;
                entry.base_sha256 = before->sha256;
                entry.base_size = before->size;
                ++deltas;
            }
        }
        if (!entry.delta)
            place_whole(result_path, target);
        index.files.append(entry);
    }
    if (deltas == 0)
        return std::nullopt;
    write_file(patch_tree / updater::PATCH_INDEX_MEMBER, updater::patch_index_text(index));
    QStringList members{QString::fromLatin1(updater::PATCH_INDEX_MEMBER)};
    for (const updater::PatchedFile &file : index.files)
        members.append(file.path);
    write_package(patch_tree, members, package);
    const qint64 size = static_cast<qint64>(std::filesystem::file_size(package));
    if (size >= full_size) {
        std::filesystem::remove(package);
        return std::nullopt;
    }
    std::printf("patch: %d file(s) as deltas, %lld bytes against %lld for the full package\n",
                deltas, static_cast<long long>(size), static_cast<long long>(full_size));
    return updater::PatchReference{fs::to_qstring(package.filename()),
                                   updater::sha256_of_file(package), size, entries.last().version};
}

} // namespace publish
