#include "updater/install/patch_install.h"

#include <algorithm>
#include <limits>

#include <QFile>

#include "fs/drive_room.h"
#include "fs/mapped_file.h"
#include "fs/path_text.h"
#include "fs/tree_walk.h"
#include "updater/formats/patch.h"
#include "updater/formats/sha256.h"

namespace updater {

namespace {

constexpr qint64 PIECE = 1 << 20;
constexpr qint64 RELEASE_STEP = 16 << 20;

[[noreturn]] void unusable(const QString &path, const char *why)
{
    throw PatchError(path.toStdString() + ": " + why);
}

// Writes what `delta` makes of `base` into `result_path` (a new file, or with `reused` one of the
// run's own whose bytes are all written over), with `check` checking it against the recorded size
// and digest as it is made. The result is written through a mapping whose pages, like the base's,
// are let go every RELEASE_STEP bytes, so resident memory stays bounded whatever the file's size.
void make_result(QByteArrayView base, const std::filesystem::path &delta_path,
                 const std::filesystem::path &result_path, const PatchedFile &file, bool check,
                 bool reused)
{
    QFile delta(fs::to_qstring(delta_path));
    if (!delta.open(QIODevice::ReadOnly))
        unusable(file.path, "the delta cannot be read");
    QFile result_file(fs::to_qstring(result_path));
    const QIODevice::OpenMode mode =
        reused ? QIODevice::ReadWrite : QIODevice::ReadWrite | QIODevice::Truncate;
    const auto fail = [&] {
        throw std::filesystem::filesystem_error(result_file.errorString().toStdString(),
                                                result_path,
                                                std::make_error_code(std::errc::io_error));
    };
    if (!result_file.open(mode))
        fail();
    // The blocks first: on a drive without room for them this fails here, where a write through
    // the mapping of a file that was only resized would end the process.
    fs::reserve_blocks(result_file, file.result_size, result_path);
    if (!result_file.resize(file.result_size))
        fail();
    char empty = 0;
    char *out = file.result_size > 0
                    ? reinterpret_cast<char *>(result_file.map(0, file.result_size))
                    : &empty;
    if (out == nullptr)
        throw std::filesystem::filesystem_error("cannot map the result", result_path,
                                                std::make_error_code(std::errc::io_error));
    Sha256 hash;
    qint64 hashed = 0;
    qint64 released = 0;
    apply_delta_in_pieces(
        base,
        [&](char *data, qint64 size) {
            const qint64 got = delta.read(data, size);
            if (got < 0)
                unusable(file.path, "the delta cannot be read");
            return got;
        },
        out, file.result_size,
        [&](qint64 made) {
            if (check)
                hash.update(QByteArrayView(out + hashed, made - hashed));
            hashed = made;
            if (made - released >= RELEASE_STEP) {
                // Matches may reach back anywhere: a page let go comes back from the file.
                fs::release_pages(out + released, made - released);
                fs::release_pages(base.data(), base.size());
                released = made;
            }
        });
    if (hashed != file.result_size || (check && hash.digest() != file.result_sha256))
        unusable(file.path, "the result is not the recorded file");
}

// Makes the file `file` of the patch unpacked in `unpacked`, as apply_patch_tree says.
void make_patched_file(const std::filesystem::path &unpacked,
                       const std::filesystem::path &install_root, const PatchChain &chain,
                       const PatchedFile &file)
{
    const std::filesystem::path member = unpacked / fs::to_path(file.path);
    if (!file.delta) {
        if (chain.check_results)
            check_patched_file(member, file);
        return;
    }
    // The base: exactly the file the patch was made from, never through a link; what an
    // earlier step of the run made, else the installed one.
    std::error_code error;
    bool in_chain = false;
    std::filesystem::path base_path = install_root / fs::to_path(file.path);
    if (!chain.folder.empty()) {
        const std::filesystem::path made = chain.folder / fs::to_path(file.path);
        in_chain = std::filesystem::exists(std::filesystem::symlink_status(made, error));
        if (in_chain)
            base_path = made;
    }
    if (fs::is_link(base_path)
        || !std::filesystem::is_regular_file(std::filesystem::symlink_status(base_path, error)))
        unusable(file.path, "the base is missing");

    std::optional<fs::MappedFile> own_base;
    std::optional<fs::StableMapping> player_base;
    QByteArrayView base;
    if (in_chain) {
        const std::optional<ListedFile> listed =
            chain.list ? chain.list->find(file.path) : std::nullopt;
        own_base.emplace(base_path);
        if (!listed || listed->size != file.base_size || listed->sha256 != file.base_sha256
            || !own_base->ok() || own_base->size() != file.base_size)
            unusable(file.path, "the base is not the file the patch was made from");
        base = own_base->bytes();
    } else {
        // The player's file may change while it is read; the copy the digest checks is the
        // one the delta applies to.
        Sha256 base_hash;
        player_base.emplace(base_path, unpacked, file.base_size,
                            [&](QByteArrayView piece) { base_hash.update(piece); });
        if (!player_base->ok() || player_base->size() != file.base_size
            || base_hash.digest() != file.base_sha256)
            unusable(file.path, "the base is not the file the patch was made from");
        base = player_base->bytes();
    }

    std::filesystem::path result_path = member;
    result_path += ".result";
    // In a chain, the file the step before last made here is no longer anyone's base: the
    // result is written over it, so each step rewrites pages and blocks the file system
    // already holds instead of taking new ones and freeing old ones.
    bool reused = false;
    if (in_chain && !chain.spare.empty()) {
        const std::filesystem::path spare = chain.spare / fs::to_path(file.path);
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(spare, error))) {
            std::filesystem::rename(spare, result_path);
            reused = true;
        }
    }
    make_result(base, member, result_path, file, chain.check_results, reused);
#ifndef _WIN32
    // The delta's member carries the permission bits unpacking the whole file would have
    // given it (the executable bit of the version's file, as the tool records it for every
    // member); the base's own may be what an older launcher left.
    std::filesystem::permissions(result_path, std::filesystem::status(member).permissions(),
                                 std::filesystem::perm_options::replace);
#endif
    std::filesystem::rename(result_path, member);
}

} // namespace

// Results and whole files are read in bounded pieces: a patch may carry files of gigabytes.
void check_patched_file(const std::filesystem::path &path, const PatchedFile &file)
{
    QFile result(fs::to_qstring(path));
    if (!result.open(QIODevice::ReadOnly) || result.size() != file.result_size)
        unusable(file.path, "the result is not the recorded file");
    Sha256 hash;
    QByteArray piece(PIECE, Qt::Uninitialized);
    for (;;) {
        const qint64 got = result.read(piece.data(), piece.size());
        if (got < 0)
            unusable(file.path, "the result is not the recorded file");
        if (got == 0)
            break;
        hash.update(QByteArrayView(piece.constData(), got));
    }
    if (hash.digest() != file.result_sha256)
        unusable(file.path, "the result is not the recorded file");
}

PatchIndex apply_patch_tree(const std::filesystem::path &unpacked,
                            const std::filesystem::path &install_root, int installed_version)
{
    return apply_patch_tree(unpacked, install_root, installed_version, PatchChain{});
}

PatchIndex apply_patch_tree(const std::filesystem::path &unpacked,
                            const std::filesystem::path &install_root, int installed_version,
                            const PatchChain &chain)
{
    const std::filesystem::path index_file = unpacked / PATCH_INDEX_MEMBER;
    QFile index_text(fs::to_qstring(index_file));
    if (!index_text.open(QIODevice::ReadOnly))
        throw PatchError("the patch has no index");
    const std::optional<PatchIndex> index = parse_patch_index(index_text.readAll());
    index_text.close();
    if (!index || index->from != installed_version)
        throw PatchError("the patch index is not for this version");
    std::filesystem::remove(index_file);

    for (const PatchedFile &file : index->files) {
        try {
            make_patched_file(unpacked, install_root, chain, file);
        } catch (const std::filesystem::filesystem_error &error) {
            if (!fs::is_out_of_room(error.code()))
                throw;
            // The sizes come from the patch's index: added without overflowing, whatever they say.
            constexpr qint64 MOST = std::numeric_limits<qint64>::max();
            qint64 made = 0;
            for (const PatchedFile &each : index->files) {
                const qint64 size = std::max<qint64>(each.result_size, 0);
                made = size > MOST - made ? MOST : made + size;
            }
            throw PatchRoomError(install_root / fs::to_path(file.path), error.code(), made);
        }
    }
    return *index;
}

} // namespace updater
