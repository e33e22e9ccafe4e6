#include "package_writer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>
#include <system_error>

#include <cstdio>

#include <QFile>
#include <QHash>

#include <zip.h>
#include <zlib.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "block_deflate.h"
#include "every_core.h"
#include "fs/path_text.h"
#include "progress.h"
#include "updater/install/install_records.h"
#include "updater/install/safe_extract.h"
#include "updater/update_error.h"

namespace publish {
namespace {

// Windows programs that know no long paths stop at 260 characters for the whole path.
constexpr qsizetype LONG_PATH_WARNING = 200;

using namespace Qt::Literals::StringLiterals;

void sync_file(const std::filesystem::path &path)
{
#ifndef _WIN32
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("cannot flush " + path.string() + " to the disk");
    }
    ::close(fd);
#else
    (void)path;
#endif
}

// The member's mode in the Unix form that unzip and launchers read. Only the owner's executable
// bit of the operator's file travels: a Linux launcher that updates itself must be able to start
// again, and no other bit of the operator's machine means anything on a player's.
zip_uint32_t unix_attributes(const std::filesystem::path &file)
{
    using std::filesystem::perms;
    const bool executable =
        (std::filesystem::status(file).permissions() & perms::owner_exec) != perms::none;
    constexpr zip_uint32_t REGULAR_FILE = 0100000; // S_IFREG
    return (REGULAR_FILE | (executable ? 0755U : 0644U)) << 16;
}

} // namespace

QStringList collect_files(const std::filesystem::path &tree)
{
    std::error_code error;
    if (!std::filesystem::is_directory(tree, error))
        throw std::runtime_error("the game tree " + tree.string() + " is not a readable directory");
    QStringList members;
    QStringList problems;
    QHash<QString, QString> by_folded_name;
    std::filesystem::recursive_directory_iterator it(tree, error);
    if (error)
        throw std::runtime_error("cannot read the game tree " + tree.string() + ": "
                                 + error.message());
    for (; it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error)
            throw std::runtime_error("cannot read the game tree: " + error.message());
        // Lexically: std::filesystem::relative resolves links, and would name a link by its
        // target.
        const std::filesystem::path relative = it->path().lexically_relative(tree);
        const QString name = QString::fromStdU16String(relative.generic_u16string());
        if (it->is_symlink()) {
            problems.append(name + u": a symbolic link, which is not packed"_s);
            continue;
        }
        // Every player's system must hold the name as it is: Windows holds fewer names than
        // Linux, and holds only one of two names that differ in letter case.
        const QString last = name.section(u'/', -1);
        if (!updater::windows_can_hold(last)) {
            problems.append(name + u": a name Windows cannot hold"_s);
            continue;
        }
        const QString folded = name.toCaseFolded();
        if (const auto other = by_folded_name.constFind(folded);
            other != by_folded_name.constEnd()) {
            problems.append(name + u": differs from "_s + *other
                            + u" only in letter case, and Windows holds one of them"_s);
            continue;
        }
        by_folded_name.insert(folded, name);
        if (!it->is_regular_file())
            continue;
        // A backslash is a separator to the launcher; the name must come back as it is.
        bool safe = !name.contains(u'\\');
        try {
            safe = safe
                   && QString::fromStdU16String(updater::safe_member_path(name).generic_u16string())
                          == name;
        } catch (const updater::UpdateError &) {
            safe = false;
        }
        if (!safe) {
            problems.append(name + u": not a safe package member name"_s);
            continue;
        }
        if (name.size() > LONG_PATH_WARNING)
            std::fprintf(stdout,
                         "warning: %s: a path of %d characters; below a deep install "
                         "folder it may pass what older Windows programs handle\n",
                         qPrintable(name), static_cast<int>(name.size()));
        members.append(name);
    }
    // What only the launcher writes below the install folder: a package that brings it would
    // overwrite what the launcher trusts, and launchers refuse it. Names compare as on Windows.
    const QStringList records = updater::InstallRecords::configured(tree).record_paths(tree);
    for (const QString &name : updater::launcher_paths_in(tree, records, Qt::CaseInsensitive)) {
        problems.append(updater::is_launcher_path(name, {}, Qt::CaseInsensitive)
                            ? name
                                  + u": a name starting with .launcher_, which the launcher "
                                    "keeps for itself; take it out of the tree"_s
                            : name
                                  + u": one of the launcher's own records, which only the "
                                    "launcher writes; take it out of the tree"_s);
    }
    if (!problems.isEmpty()) {
        problems.sort();
        throw std::runtime_error("the game tree holds what no player should receive:\n  "
                                 + problems.join(u"\n  "_s).toStdString());
    }
    members.sort();
    return members;
}

namespace {

// Whether deflate gains anything on the file: a few samples from across it, each deflated fast.
// Compressed media, archives and deltas do not shrink, and storing them saves the packing time.
bool compresses(const std::filesystem::path &file)
{
    QFile input(fs::to_qstring(file));
    if (!input.open(QIODevice::ReadOnly))
        return true;
    constexpr qint64 SAMPLE = 64 * 1024;
    const qint64 size = input.size();
    qint64 raw = 0;
    uLongf packed_total = 0;
    for (int i = 0; i < 4; ++i) {
        if (!input.seek(std::max<qint64>(0, (size - SAMPLE) * i / 3)))
            return true;
        const QByteArray sample = input.read(SAMPLE);
        if (sample.isEmpty())
            break;
        QByteArray packed(static_cast<qsizetype>(compressBound(static_cast<uLong>(sample.size()))),
                          Qt::Uninitialized);
        uLongf packed_size = static_cast<uLongf>(packed.size());
        if (compress2(reinterpret_cast<Bytef *>(packed.data()), &packed_size,
                      reinterpret_cast<const Bytef *>(sample.constData()),
                      static_cast<uLong>(sample.size()), 1)
            != Z_OK)
            return true;
        raw += sample.size();
        packed_total += packed_size;
        if (size <= SAMPLE)
            break;
    }
    return raw == 0 || static_cast<double>(packed_total) < 0.97 * static_cast<double>(raw);
}

// Below this much to deflate, one core does it as fast as starting others would.
constexpr qint64 PARALLEL_DEFLATE_BYTES = 8 * 1024 * 1024;

// Members deflated ahead of the package, on cores of their own: each group of them in a side
// archive, whose compressed data the package then takes as it is.
struct SideArchive {
    std::filesystem::path path;
    QStringList members;
    qint64 bytes = 0;
    zip_t *archive = nullptr; // open for reading while the package takes from it
    std::atomic<double> done{0};
    std::atomic<bool> finished{false}; // set last, however its core ends
    std::string failure;               // read once the core has been joined

    ~SideArchive()
    {
        if (archive)
            zip_discard(archive);
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

void deflate_side_archive(const std::filesystem::path &tree, SideArchive &side)
{
    struct Finish {
        SideArchive &side;
        ~Finish() { side.finished = true; }
    } finish{side};
    int error = 0;
    zip_t *archive = zip_open(reinterpret_cast<const char *>(side.path.u8string().c_str()),
                              ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        side.failure = "cannot create " + side.path.string();
        return;
    }
    zip_register_progress_callback_with_state(
        archive, 0.01,
        [](zip_t *, double fraction, void *state) {
            static_cast<SideArchive *>(state)->done = fraction;
        },
        nullptr, &side);
    for (const QString &member : side.members) {
        const std::filesystem::path source = tree / fs::to_path(member);
        zip_source_t *data = zip_source_file(
            archive, reinterpret_cast<const char *>(source.u8string().c_str()), 0, -1);
        const QByteArray name = member.toUtf8();
        const zip_int64_t index =
            data ? zip_file_add(archive, name.constData(), data, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0
            || zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                        9)
                   != 0) {
            if (data && index < 0)
                zip_source_free(data);
            side.failure = "cannot pack " + member.toStdString() + ": " + zip_strerror(archive);
            zip_discard(archive);
            return;
        }
    }
    if (zip_close(archive) != 0) {
        side.failure = "cannot write " + side.path.string() + ": " + zip_strerror(archive);
        zip_discard(archive);
        return;
    }
    side.done = 1;
}

} // namespace

void write_package(const std::filesystem::path &tree, const QStringList &members,
                   const std::filesystem::path &package)
{
    if (std::filesystem::exists(package))
        throw std::runtime_error(package.string() + " exists already");
    std::filesystem::path partial = package.parent_path() / ".";
    partial += package.filename();
    partial += ".partial";
    std::filesystem::remove(partial);
    int error = 0;
    zip_t *archive = zip_open(reinterpret_cast<const char *>(partial.u8string().c_str()),
                              ZIP_CREATE | ZIP_EXCL, &error);
    if (archive == nullptr)
        throw std::runtime_error("cannot create " + partial.string());
    qint64 bytes = 0;
    for (const QString &member : members)
        bytes += static_cast<qint64>(std::filesystem::file_size(tree / fs::to_path(member)));
    // libzip compresses when it closes the archive; it reports how far it has come.
    Progress progress(u"packing "_s + QString::fromStdU16String(package.filename().u16string()),
                      members.size(), bytes);
    // The share of the work that writing the package is: all of it, or what is left after the
    // other cores have deflated.
    struct Share {
        Progress *progress;
        double from = 0;
    } share{&progress};
    zip_register_progress_callback_with_state(
        archive, 0.001,
        [](zip_t *, double fraction, void *state) {
            const auto *share = static_cast<Share *>(state);
            share->progress->update(share->from + (1 - share->from) * fraction);
        },
        nullptr, &share);
    // What deflate gains on: when it is much, it runs on every core, each in a side archive.
    QHash<QString, bool> deflated;
    qint64 deflate_bytes = 0;
    for (const QString &member : members) {
        const std::filesystem::path source = tree / fs::to_path(member);
        const bool deflate = compresses(source);
        deflated.insert(member, deflate);
        if (deflate)
            deflate_bytes += static_cast<qint64>(std::filesystem::file_size(source));
    }
    const int cores = core_count();
    std::vector<std::unique_ptr<SideArchive>> sides;
    QHash<QString, std::pair<SideArchive *, zip_uint64_t>> taken_from;
    const auto side_path = [&](size_t i) {
        return package.parent_path()
               / ("." + package.filename().string() + "." + std::to_string(i) + ".partial");
    };
    // A large member would keep one core busy long after the others: it deflates in blocks on
    // every core, one member after the other, before the rest.
    QStringList whole_members;
    qint64 blocks_bytes = 0;
    for (const QString &member : members) {
        const qint64 size =
            static_cast<qint64>(std::filesystem::file_size(tree / fs::to_path(member)));
        if (deflated.value(member) && size >= BLOCK_DEFLATE_BYTES && cores > 1) {
            sides.push_back(std::make_unique<SideArchive>());
            sides.back()->path = side_path(sides.size() - 1);
            sides.back()->members.append(member);
            sides.back()->bytes = size;
            blocks_bytes += size;
        } else if (deflated.value(member)) {
            whole_members.append(member);
        }
    }
    const size_t block_sides = sides.size();
    try {
        qint64 blocks_done = 0;
        for (size_t i = 0; i < block_sides; ++i) {
            SideArchive &side = *sides[i];
            block_deflate(tree / fs::to_path(side.members.first()), side.path, 9,
                          [&](double fraction) {
                              progress.update(0.95
                                              * (static_cast<double>(blocks_done)
                                                 + fraction * static_cast<double>(side.bytes))
                                              / static_cast<double>(deflate_bytes));
                          });
            blocks_done += side.bytes;
            side.done = 1;
            side.finished = true;
        }
    } catch (...) {
        zip_discard(archive);
        std::filesystem::remove(partial);
        throw;
    }
    if (deflate_bytes - blocks_bytes >= PARALLEL_DEFLATE_BYTES && cores > 1) {
        // The largest first, each to the group with the least so far.
        QStringList by_size = whole_members;
        std::sort(by_size.begin(), by_size.end(), [&](const QString &a, const QString &b) {
            return std::filesystem::file_size(tree / fs::to_path(a))
                   > std::filesystem::file_size(tree / fs::to_path(b));
        });
        const int count = std::min<int>(cores, static_cast<int>(by_size.size()));
        for (int i = 0; i < count; ++i) {
            sides.push_back(std::make_unique<SideArchive>());
            sides.back()->path = side_path(sides.size() - 1);
        }
        for (const QString &member : by_size) {
            SideArchive &least = **std::min_element(
                sides.begin() + static_cast<std::ptrdiff_t>(block_sides), sides.end(),
                [](const auto &a, const auto &b) { return a->bytes < b->bytes; });
            least.members.append(member);
            least.bytes +=
                static_cast<qint64>(std::filesystem::file_size(tree / fs::to_path(member)));
        }
        std::vector<std::thread> workers;
        for (size_t i = block_sides; i < sides.size(); ++i)
            workers.emplace_back(deflate_side_archive, std::cref(tree), std::ref(*sides[i]));
        // The main thread reports how far the cores have come.
        for (bool running = true; running;) {
            running = false;
            double done = 0;
            for (const auto &side : sides) {
                done += side->done * static_cast<double>(side->bytes);
                running = running || !side->finished;
            }
            progress.update(0.95 * done / static_cast<double>(deflate_bytes));
            share.from = 0.95;
            if (running)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (std::thread &worker : workers)
            worker.join();
    }
    for (const auto &side : sides) {
        int error = 0;
        if (side->failure.empty()) {
            side->archive = zip_open(reinterpret_cast<const char *>(side->path.u8string().c_str()),
                                     ZIP_RDONLY, &error);
        }
        if (side->archive == nullptr) {
            zip_discard(archive);
            std::filesystem::remove(partial);
            throw std::runtime_error(side->failure.empty() ? "cannot read " + side->path.string()
                                                           : side->failure);
        }
        for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(side->members.size()); ++i)
            taken_from.insert(side->members[static_cast<qsizetype>(i)], {side.get(), i});
    }
    // Deflated members first: a launcher unpacks a large package while it downloads, and the
    // bytes that come last are then the ones quickest to write, stored as they are.
    QStringList in_order = members;
    std::stable_partition(in_order.begin(), in_order.end(),
                          [&](const QString &member) { return deflated.value(member); });
    for (const QString &member : in_order) {
        const std::filesystem::path source = tree / fs::to_path(member);
        const auto side = taken_from.constFind(member);
        // A member deflated on another core comes as its compressed bytes, not deflated again.
        zip_source_t *data =
            side != taken_from.constEnd()
                ? zip_source_zip(archive, side->first->archive, side->second, ZIP_FL_COMPRESSED, 0,
                                 -1)
                : zip_source_file(archive,
                                  reinterpret_cast<const char *>(source.u8string().c_str()), 0, -1);
        const QByteArray name = member.toUtf8();
        const zip_int64_t index =
            data ? zip_file_add(archive, name.constData(), data, ZIP_FL_ENC_UTF_8) : -1;
        const bool deflate = deflated.value(member);
        if (index < 0
            || (side == taken_from.constEnd()
                && zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                            deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                                            deflate ? 9 : 0)
                       != 0)
            || zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                                ZIP_OPSYS_UNIX, unix_attributes(source))
                   != 0) {
            if (data && index < 0)
                zip_source_free(data);
            const std::string reason = zip_strerror(archive);
            zip_discard(archive);
            std::filesystem::remove(partial);
            throw std::runtime_error("cannot pack " + member.toStdString() + ": " + reason);
        }
    }
    // libzip writes no file for an archive without members; a version that only removes files
    // still needs a package, so its one record goes out by hand: the end of central directory
    // of an archive of nothing.
    if (members.isEmpty()) {
        zip_discard(archive);
        QFile empty(fs::to_qstring(partial));
        const QByteArray record = QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0');
        if (!empty.open(QIODevice::WriteOnly) || empty.write(record) != record.size()
            || !empty.flush()) {
            std::filesystem::remove(partial);
            throw std::runtime_error("cannot write " + package.string());
        }
    } else if (zip_close(archive) != 0) {
        const std::string reason = zip_strerror(archive);
        zip_discard(archive);
        std::filesystem::remove(partial);
        throw std::runtime_error("cannot write " + package.string() + ": " + reason);
    }
    try {
        sync_file(partial);
        std::filesystem::rename(partial, package);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        throw;
    }
    progress.finish();
}

} // namespace publish
