#include "updater/install/safe_extract.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#ifdef _WIN32
#include "win/win_platform.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <QThread>

#include <zip.h>

#ifndef _WIN32
#include "fs/descriptor_io.h"
#endif
#include "fs/path_text.h"
#include "updater/formats/file_list.h"
#include "updater/install/arriving_package.h"
#include "updater/install/zip_decoders.h"
#include "updater/install/zip_names.h"
#include "updater/update_error.h"

namespace updater {
namespace {

using namespace Qt::Literals::StringLiterals;

[[noreturn]] void unsafe(const QString &name)
{
    throw UpdateError(FailureCode::PackageCorrupted, u"Caminho inseguro dentro do ZIP: "_s + name,
                      name);
}

bool is_file_system_error(int code)
{
    switch (code) {
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_NOENT:
    case ZIP_ER_TELL:
        return true;
    default:
        return false;
    }
}

bool is_invalid_archive_error(int code)
{
    switch (code) {
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_CRC:
    case ZIP_ER_MULTIDISK:
        return true;
    default:
        return false;
    }
}

// Maps a libzip failure to the update engine's failure classes.
[[noreturn]] void throw_zip_error(zip_error_t *error, const std::filesystem::path &zip_path)
{
    const int code = zip_error_code_zip(error);
    const std::string message = zip_error_strerror(error);
    if (is_file_system_error(code)) {
        const int system_code = zip_error_code_system(error);
        throw std::filesystem::filesystem_error(
            message, zip_path,
            std::error_code(system_code != 0 ? system_code : EIO, std::generic_category()));
    }
    if (is_invalid_archive_error(code))
        throw InvalidArchiveError(message);
    throw UnreadableMemberError(message);
}

struct ArchiveCloser {
    void operator()(zip_t *archive) const { zip_discard(archive); }
};

bool is_inside(const std::filesystem::path &target, const std::filesystem::path &root)
{
    // Whole components, so "dest2" is not inside "dest".
    auto t = target.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++t) {
        if (r->empty() && std::next(r) == root.end())
            break; // a trailing separator of the root
        if (t == target.end() || *t != *r)
            return false;
    }
    return true;
}

constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();

// The member's target file, created or emptied, opened relative to its folder, already open, so
// each file costs one lookup of its own name. Plain system calls: a package may hold hundreds of
// thousands of small files.
class OutputFile {
public:
#ifdef _WIN32
    OutputFile(void *folder, const std::filesystem::path &name, std::filesystem::path path)
        : path_(std::move(path))
    {
        unsigned long error = 0;
        handle_ = win_platform::create_file_in(folder, name.native(), error);
        if (handle_ == nullptr)
            fail("cannot create the file", error);
    }
#else
    OutputFile(int folder, const char *name, std::filesystem::path path) : path_(std::move(path))
    {
        // The destination is new and nothing in it is a link; were one there, it is not followed.
        do {
            fd_ =
                ::openat(folder, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0)
            fail("cannot create the file");
    }
#endif
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile()
    {
#ifdef _WIN32
        win_platform::close_handle(handle_);
#else
        if (fd_ >= 0)
            ::close(fd_);
#endif
    }

    void write(const char *data, std::size_t size)
    {
#ifdef _WIN32
        if (const unsigned long error = win_platform::write_to_handle(handle_, data, size))
            fail("cannot write the file", error);
#else
        if (!fs::write_fully(fd_, data, size))
            fail("cannot write the file");
#endif
    }

#ifndef _WIN32
    // Adds the owner's executable bit and no other: the file was made as any other, by the
    // player's umask.
    void make_owner_executable()
    {
        struct stat status;
        if (::fstat(fd_, &status) != 0 || ::fchmod(fd_, (status.st_mode & 07777) | S_IXUSR) != 0)
            fail("cannot make the file executable");
    }
#endif

    void close()
    {
#ifdef _WIN32
        // Windows has no flush of a whole volume for normal users: each file goes to the disk
        // here, before anything says it is installed.
        if (const unsigned long error = win_platform::flush_file_handle(handle_))
            fail("cannot write the file", error);
        win_platform::close_handle(std::exchange(handle_, nullptr));
#else
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0 && errno != EINTR)
            fail("cannot write the file");
#endif
    }

private:
#ifdef _WIN32
    [[noreturn]] void fail(const char *what, unsigned long error)
    {
        throw DestinationError(what, path_,
                               std::error_code(static_cast<int>(error), std::system_category()));
    }
#else
    [[noreturn]] void fail(const char *what)
    {
        throw DestinationError(what, path_, std::error_code(errno, std::generic_category()));
    }
#endif
    std::filesystem::path path_;
#ifdef _WIN32
    void *handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// An open folder, for making files in it.
class FolderHandle {
public:
    FolderHandle() = default;
    FolderHandle(const FolderHandle &) = delete;
    FolderHandle &operator=(const FolderHandle &) = delete;
    ~FolderHandle() { close(); }

#ifdef _WIN32
    using Native = void *;
#else
    using Native = int;
#endif

    // The folder numbered `number`, at `folder`; the one already open when it is the same.
    Native open(std::uint32_t number, const std::filesystem::path &folder)
    {
        if (number == number_)
            return native_;
        close();
#ifdef _WIN32
        unsigned long error = 0;
        native_ = win_platform::open_folder(folder.native(), error);
        if (native_ == nullptr)
            throw DestinationError(
                "cannot open the folder", folder,
                std::error_code(static_cast<int>(error), std::system_category()));
#else
        native_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (native_ < 0)
            throw DestinationError("cannot open the folder", folder,
                                   std::error_code(errno, std::generic_category()));
#endif
        number_ = number;
        return native_;
    }

private:
    void close()
    {
#ifdef _WIN32
        win_platform::close_handle(std::exchange(native_, nullptr));
#else
        if (native_ >= 0)
            ::close(std::exchange(native_, -1));
#endif
        number_ = NONE;
    }

#ifdef _WIN32
    Native native_ = nullptr;
#else
    Native native_ = -1;
#endif
    std::uint32_t number_ = NONE;
};

// Creates or empties the file at `path` on its own, outside any worker.
void create_file(const std::filesystem::path &path)
{
    FolderHandle folder;
    OutputFile file(folder.open(0, path.parent_path()), path.filename().c_str(), path);
    file.close();
}

#ifndef _WIN32
// Whether the member's maker calls it an executable file: made by Unix, with the owner's
// executable bit, and of no other type (a link's mode has every bit).
bool owner_executable(zip_t *archive, zip_uint64_t index)
{
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0
        || system != ZIP_OPSYS_UNIX)
        return false;
    const mode_t mode = attributes >> 16;
    return ((mode & S_IFMT) == 0 || (mode & S_IFMT) == S_IFREG) && (mode & S_IXUSR) != 0;
}
#endif

using NativeString = std::filesystem::path::string_type;

// One file member to write: where, and whether a later member of the same name follows it.
struct FileTask {
    zip_uint64_t index = 0;
    std::uint32_t folder = 0;       // in Plan::folders
    std::uint32_t next_same = NONE; // the next member of this name, written after this one
    std::uint32_t name_start = 0;   // in Plan::names
    std::uint16_t name_size = 0;
    bool repeated = false; // an earlier member has this name: it is written in that one's turn
    bool executable = false;
};

// What the members make, worked out in archive order before any file is written: every folder
// is made here, so the workers only create files, each in a folder that exists.
struct Plan {
    std::vector<std::filesystem::path> folders; // absolute; the destination first
    NativeString names;                         // every file's own name, one after the other
    std::vector<FileTask> tasks;
    // The most each task may write, by its number, when a list bounds them; else empty.
    std::vector<std::uint64_t> limits;
    // Set when a member fails before its data is read (an unsafe path, a folder that cannot be
    // made): the sequential extraction would have stopped there, so nothing after it is planned.
    std::exception_ptr failure;

    const NativeString::value_type *name(const FileTask &task) const
    {
        return names.data() + task.name_start;
    }
    std::filesystem::path target(const FileTask &task) const
    {
        return folders[task.folder] / NativeString(name(task), task.name_size);
    }
};

// The same name on this system: Windows folds letter case, Linux does not.
NativeString name_key(const std::filesystem::path &relative)
{
#ifdef _WIN32
    return fs::to_path(fs::to_qstring(relative).toCaseFolded()).native();
#else
    return relative.native();
#endif
}

// The planned files by the hash of their name, eight bytes a file: the names themselves are in
// the tasks. Open addressing, so a package of many files costs no node per file.
class FileTable {
public:
    // The file among those of this hash that `is_it` accepts.
    std::optional<std::uint32_t> find(std::size_t hash,
                                      const std::function<bool(std::uint32_t)> &is_it) const
    {
        if (slots_.empty())
            return std::nullopt;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = hash & mask; slots_[at].task != NONE; at = (at + 1) & mask) {
            if (slots_[at].hash == static_cast<std::uint32_t>(hash) && is_it(slots_[at].task))
                return slots_[at].task;
        }
        return std::nullopt;
    }

    void insert(std::size_t hash, std::uint32_t task)
    {
        if ((used_ + 1) * 2 > slots_.size()) {
            std::vector<Slot> old(std::max<std::size_t>(64, slots_.size() * 2));
            old.swap(slots_);
            used_ = 0;
            for (const Slot &slot : old) {
                if (slot.task != NONE)
                    place(slot);
            }
        }
        place({static_cast<std::uint32_t>(hash), task});
    }

private:
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t task = NONE;
    };
    void place(const Slot &slot)
    {
        const std::size_t mask = slots_.size() - 1;
        std::size_t at = slot.hash & mask;
        while (slots_[at].task != NONE)
            at = (at + 1) & mask;
        slots_[at] = slot;
        ++used_;
    }
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

// Members that are not exactly the files of the list that bounds the extraction: nothing is
// written.
[[noreturn]] void not_listed()
{
    throw InvalidArchiveError("the package's directory is not its file list");
}

class Planner {
public:
    // `list`, when given, is what the members must be exactly, and bounds what each writes.
    Planner(zip_t *archive, const std::filesystem::path &zip_path, std::filesystem::path root,
            const FileList *list = nullptr)
        : archive_(archive), zip_path_(zip_path), root_(std::move(root)), list_(list)
    {
        plan_.folders.push_back(root_);
        folder_ids_.emplace(root_.native(), 0);
    }

    // `cut`: the members whose names hold a NUL byte (names_with_nul).
    Plan take(const std::function<void()> &check_cancelled, std::optional<NamesWithNul> cut)
    {
        const zip_int64_t count = zip_get_num_entries(archive_, 0);
        // A name ends at its first NUL byte, which libzip's names no longer show.
        if (cut && cut->members != static_cast<std::uint64_t>(count))
            cut.reset();
        auto next_cut = cut ? cut->names.cbegin() : decltype(cut->names.cbegin())();
        for (zip_int64_t i = 0; i < count; ++i) {
            check_cancelled();
            const auto index = static_cast<zip_uint64_t>(i);
            const RawMemberName *raw = nullptr;
            if (cut && next_cut != cut->names.cend() && next_cut->first == index)
                raw = &(next_cut++)->second;
            try {
                plan_member(index, raw);
            } catch (const RunCancelled &) {
                throw;
            } catch (...) {
                // What a list bounds is written only when all of it can be.
                if (list_)
                    throw;
                plan_.failure = std::current_exception();
                break;
            }
        }
        // Each member a listed file at most once: the limits add up to at most the list's total.
        return std::move(plan_);
    }

private:
    void plan_member(zip_uint64_t index, const RawMemberName *raw)
    {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive_, index, ZIP_FL_ENC_STRICT, &stat) != 0)
            throw_zip_error(zip_get_error(archive_), zip_path_);
        QString name = QString::fromUtf8(stat.name);
        if (raw != nullptr) {
            // Code page 437 gives one character per byte; UTF-8 as many as the prefix holds.
            name.truncate(raw->utf8 ? QString::fromUtf8(raw->bytes).size() : raw->bytes.size());
        }

        const std::filesystem::path relative = safe_member_path(name);
        const QString listed_path = fs::to_qstring(relative.generic_u16string());
        if (name.endsWith(u'/') || name.endsWith(u'\\')) {
            if (list_ && !list_->has_folder(listed_path))
                not_listed();
            make_folder(relative, name);
            return;
        }
        std::optional<ListedFile> listed;
        if (list_) {
            listed = list_->find(listed_path);
            if (!listed || !(stat.valid & ZIP_STAT_SIZE)
                || stat.size != static_cast<std::uint64_t>(listed->size))
                not_listed();
        }
        // A file named "." names the destination itself: no path escapes, and creating the file
        // over the folder fails as a file system failure.
        FileTask task;
        task.index = index;
        task.folder = make_folder(relative.empty() ? relative : relative.parent_path(), name);
        if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
            throw UnreadableMemberError("encrypted member");
        const NativeString leaf =
            relative.empty() ? NativeString(1, '.') : relative.filename().native();
        task.name_start = static_cast<std::uint32_t>(plan_.names.size());
        task.name_size = static_cast<std::uint16_t>(leaf.size());
        plan_.names += leaf;
        plan_.names.push_back(0);
#ifndef _WIN32
        // A launcher that updates itself on Linux must be able to start again.
        task.executable = owner_executable(archive_, index);
#endif
        const auto number = static_cast<std::uint32_t>(plan_.tasks.size());
        if (const std::optional<std::uint32_t> earlier = planned_file(name_key(relative))) {
            // Listed files are each written once.
            if (list_)
                not_listed();
            // The later member wins the name, as it does when members are written one by one.
            std::uint32_t last = *earlier;
            while (plan_.tasks[last].next_same != NONE)
                last = plan_.tasks[last].next_same;
            plan_.tasks[last].next_same = number;
            task.repeated = true;
        } else {
            files_.insert(std::hash<NativeString>{}(name_key(relative)), number);
        }
        plan_.tasks.push_back(task);
        if (listed)
            plan_.limits.push_back(static_cast<std::uint64_t>(listed->size));
    }

    // The folder `relative` below the destination, made with its missing ancestors; its number.
    std::uint32_t make_folder(const std::filesystem::path &relative, const QString &name)
    {
        const std::filesystem::path folder = relative.empty() ? root_ : root_ / relative;
        if (const auto known = folder_ids_.find(folder.native()); known != folder_ids_.end())
            return known->second;
        // A file an earlier member puts where one of these folders goes is written first, so that
        // making the folder fails as it does when members are written one by one.
        for (std::filesystem::path part = relative; !part.empty(); part = part.parent_path()) {
            if (folder_ids_.contains((root_ / part).native()))
                break;
            if (planned_file(name_key(part)))
                create_file(root_ / part);
        }
        if (std::error_code error; !std::filesystem::create_directories(folder, error) && error)
            throw DestinationError("cannot make the folder", folder, error);
        // The destination is new and holds only what this extraction writes, so nothing in it
        // can be a link: each folder is resolved once, when it is made.
        if (!is_inside(std::filesystem::canonical(folder), root_))
            unsafe(name);
        const auto number = static_cast<std::uint32_t>(plan_.folders.size());
        plan_.folders.push_back(folder);
        folder_ids_.emplace(folder.native(), number);
        return number;
    }

    std::optional<std::uint32_t> planned_file(const NativeString &key) const
    {
        return files_.find(std::hash<NativeString>{}(key), [&](std::uint32_t task) {
            return name_key(plan_.target(plan_.tasks[task]).lexically_relative(root_)) == key;
        });
    }

    zip_t *archive_;
    const std::filesystem::path &zip_path_;
    std::filesystem::path root_;
    const FileList *list_;
    Plan plan_;
    std::unordered_map<NativeString, std::uint32_t> folder_ids_;
    FileTable files_;
};

// The one libzip handle: it hands out each member's raw bytes, one caller at a time, and the
// workers decode them side by side.
class SharedArchive {
public:
    // `arriving`: the package still downloading, whose bytes each member waits for before it
    // takes the handle, so that no member holds it while it waits.
    SharedArchive(zip_t *archive, const std::filesystem::path &zip_path,
                  ArrivingPackage *arriving = nullptr)
        : archive_(archive), zip_path_(zip_path), arriving_(arriving)
    {
    }

    // One open member. Opening, reading and closing all touch the handle's shared state.
    class Member {
    public:
        Member(SharedArchive &archive, zip_uint64_t index) : archive_(archive), index_(index)
        {
            wait_for(0);
            const std::lock_guard lock(archive_.mutex_);
            zip_stat_init(&stat_);
            if (zip_stat_index(archive_.archive_, index, 0, &stat_) != 0)
                throw_zip_error(zip_get_error(archive_.archive_), archive_.zip_path_);
            raw_ = zip_decoders::decodes_raw(method());
            file_ = zip_fopen_index(archive_.archive_, index, raw_ ? ZIP_FL_COMPRESSED : 0);
            if (file_ == nullptr)
                throw_zip_error(zip_get_error(archive_.archive_), archive_.zip_path_);
        }
        Member(const Member &) = delete;
        Member &operator=(const Member &) = delete;
        ~Member()
        {
            const std::lock_guard lock(archive_.mutex_);
            zip_fclose(file_);
        }

        const zip_stat_t &stat() const { return stat_; }
        int method() const
        {
            return (stat_.valid & ZIP_STAT_COMP_METHOD) ? stat_.comp_method : ZIP_CM_STORE;
        }
        // Whether read() gives the raw bytes, which the caller decodes.
        bool raw() const { return raw_; }

        std::size_t read(char *data, std::size_t size)
        {
            wait_for(size);
            const std::lock_guard lock(archive_.mutex_);
            const zip_int64_t got = zip_fread(file_, data, size);
            if (got >= 0) {
                read_ += static_cast<std::uint64_t>(got);
                return static_cast<std::size_t>(got);
            }
            if (zip_decoders::has_large_window(method()))
                throw InvalidArchiveError(zip_error_strerror(zip_file_get_error(file_)));
            throw_zip_error(zip_file_get_error(file_), archive_.zip_path_);
        }

    private:
        // Raw reads go through the member's data in order: the next `size` bytes follow those
        // read so far, and none lies past the member's compressed size. (A member libzip
        // decodes itself counts what it gives, which only makes the wait longer or leaves it
        // to libzip's reading.) A wait that fails is left to the read, which fails then.
        void wait_for(std::size_t size)
        {
            if (archive_.arriving_ == nullptr)
                return;
            std::uint64_t until = read_ + size;
            if (stat_.valid & ZIP_STAT_COMP_SIZE)
                until = std::min<std::uint64_t>(until, stat_.comp_size);
            archive_.arriving_->wait_for_member(index_, until);
        }

        SharedArchive &archive_;
        zip_uint64_t index_ = 0;
        std::uint64_t read_ = 0;
        zip_stat_t stat_{};
        zip_file_t *file_ = nullptr;
        bool raw_ = false;
    };

private:
    std::mutex mutex_;
    zip_t *archive_;
    const std::filesystem::path &zip_path_;
    ArrivingPackage *arriving_;
};

// At most this many members whose decoder may claim a large window decode at once.
constexpr std::ptrdiff_t LARGE_WINDOWS = 2;

class Extraction {
public:
    // `check_cancelled` throws RunCancelled once the extraction is to stop.
    Extraction(const Plan &plan, SharedArchive &archive, std::function<void()> check_cancelled,
               std::size_t workers)
        : plan_(plan), archive_(archive), check_cancelled_(std::move(check_cancelled)),
          // A package of few members gives each its own worker, so its large ones go side by
          // side.
          run_(std::clamp<std::size_t>(plan.tasks.size() / (4 * workers), 1, RUN))
    {
    }

    // Takes runs of consecutive members until none is left or a failure ends the extraction.
    void work()
    {
        FolderHandle folder;
        for (;;) {
            const std::size_t start = next_.fetch_add(run_);
            if (start >= plan_.tasks.size())
                return;
            const std::size_t end = std::min(start + run_, plan_.tasks.size());
            for (std::size_t t = start; t < end; ++t) {
                if (plan_.tasks[t].repeated)
                    continue;
                for (std::uint32_t same = static_cast<std::uint32_t>(t); same != NONE;
                     same = plan_.tasks[same].next_same) {
                    const FileTask &task = plan_.tasks[same];
                    // A member after a failure would not have been written one by one.
                    if (task.index > first_failure_.load())
                        break;
                    try {
                        check_cancelled_();
                        extract(same, folder);
                    } catch (...) {
                        fail(task.index, std::current_exception());
                        break;
                    }
                }
            }
        }
    }

    // The failure of the member first in archive order, as the sequential extraction reports.
    void rethrow_first_failure() const
    {
        if (failure_)
            std::rethrow_exception(failure_);
        if (plan_.failure)
            std::rethrow_exception(plan_.failure);
    }

private:
    void fail(zip_uint64_t index, std::exception_ptr error)
    {
        const std::lock_guard lock(failure_mutex_);
        if (index < first_failure_.load()) {
            first_failure_.store(index);
            failure_ = std::move(error);
        }
    }

    void extract(std::uint32_t number, FolderHandle &folder)
    {
        const FileTask &task = plan_.tasks[number];
        OutputFile output(folder.open(task.folder, plan_.folders[task.folder]), plan_.name(task),
                          plan_.target(task));
        // Whatever the member's data decodes to, its file never grows past what its list allows.
        const std::uint64_t limit =
            plan_.limits.empty() ? std::numeric_limits<std::uint64_t>::max() : plan_.limits[number];
        std::uint64_t written = 0;
        auto write = [&](const char *data, std::size_t size) {
            check_cancelled_();
            if (size > limit - written)
                throw InvalidArchiveError("member data is longer than its listed size");
            written += size;
            output.write(data, size);
        };
        {
            SharedArchive::Member member(archive_, task.index);
            copy_member(member, write);
        }
#ifndef _WIN32
        if (task.executable)
            output.make_owner_executable();
#endif
        output.close();
    }

    void copy_member(SharedArchive::Member &member, const zip_decoders::Sink &write)
    {
        const int method = member.method();
        if (member.raw()) {
            const bool large = zip_decoders::has_large_window(method);
            if (large)
                large_windows_.acquire();
            struct Release {
                std::counting_semaphore<LARGE_WINDOWS> *semaphore;
                ~Release()
                {
                    if (semaphore != nullptr)
                        semaphore->release();
                }
            } release{large ? &large_windows_ : nullptr};
            zip_decoders::decode_raw_member(
                [&](char *data, std::size_t size) { return member.read(data, size); },
                member.stat().comp_size, method, member.stat().size, member.stat().crc, write);
        } else {
            std::vector<char> buffer(zip_decoders::piece_size(member.stat().size));
            while (const std::size_t got = member.read(buffer.data(), buffer.size()))
                write(buffer.data(), got);
        }
    }

    // Members a worker takes at a time: neighbours in an archive mostly share a folder.
    static constexpr std::size_t RUN = 16;

    const Plan &plan_;
    SharedArchive &archive_;
    const std::function<void()> check_cancelled_;
    const std::size_t run_;
    std::atomic<std::size_t> next_{0};
    std::atomic<zip_uint64_t> first_failure_{std::numeric_limits<zip_uint64_t>::max()};
    std::mutex failure_mutex_;
    std::exception_ptr failure_;
    std::counting_semaphore<LARGE_WINDOWS> large_windows_{LARGE_WINDOWS};
};

} // namespace

bool windows_can_hold(QStringView component)
{
    if (component.isEmpty() || component.endsWith(u'.') || component.endsWith(u' '))
        return false;
    for (const QChar c : component) {
        if (c.unicode() < 0x20 || QStringView(u"<>:\"|?*").contains(c))
            return false;
    }
    // A device name stays one with any extension and trailing spaces before it: "nul .txt".
    const QString stem =
        component.first(component.contains(u'.') ? component.indexOf(u'.') : component.size())
            .trimmed()
            .toString()
            .toUpper();
    static const QStringList devices{u"CON"_s, u"PRN"_s, u"AUX"_s, u"NUL"_s};
    if (devices.contains(stem))
        return false;
    const bool numbered = stem.size() == 4
                          && (stem.startsWith(u"COM"_s) || stem.startsWith(u"LPT"_s))
                          && stem.at(3) >= u'1' && stem.at(3) <= u'9';
    return !numbered;
}

std::filesystem::path safe_member_path(const QString &member_name)
{
    QString name = member_name;
    name.replace(u'\\', u'/');
    // Forms that are absolute on some platform: a root ("/x", "//host/share"), a drive ("C:x").
    // Packages are built for Windows players, so they are refused on every platform alike.
    const bool rooted = name.startsWith(u'/');
    const bool drive = name.size() >= 2 && name.at(1) == u':' && name.at(0).isLetter();
    if (rooted || drive)
        unsafe(member_name);
    const QStringList components = name.split(u'/');
    if (components.contains(u".."_s))
        unsafe(member_name);
    QStringList kept;
    for (const QString &component : components) {
        if (!component.isEmpty() && component != u".")
            kept.append(component);
    }
#ifdef _WIN32
    // Windows would take such a name for a device or another name, or refuse it; either way the
    // file would not be the one the package holds.
    if (!std::all_of(kept.cbegin(), kept.cend(),
                     [](const QString &component) { return windows_can_hold(component); }))
        unsafe(member_name);
#endif
    return fs::to_path(kept.join(u'/')).make_preferred();
}

void _safe_extract(const std::filesystem::path &zip_path, const std::filesystem::path &destination)
{
    extract_on_workers(zip_path, destination, std::max(1, QThread::idealThreadCount()));
}

namespace {

// The archive at `zip_path`, checked as a whole: every local header against the central
// directory.
std::unique_ptr<zip_t, ArchiveCloser> open_checked(const std::filesystem::path &zip_path)
{
    const std::u8string utf8_path = zip_path.u8string();
    const auto *name = reinterpret_cast<const char *>(utf8_path.c_str());
    int open_error = 0;
    std::unique_ptr<zip_t, ArchiveCloser> archive(
        zip_open(name, ZIP_RDONLY | ZIP_CHECKCONS, &open_error));
    // libzip checks every local header against the central directory before it looks for
    // duplicate names, so an archive refused only for those is sound. Its later member wins.
    if (!archive && open_error == ZIP_ER_EXISTS)
        archive.reset(zip_open(name, ZIP_RDONLY, &open_error));
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, open_error);
        std::unique_ptr<zip_error_t, decltype(&zip_error_fini)> guard(&error, &zip_error_fini);
        throw_zip_error(&error, zip_path);
    }
    return archive;
}

// `list`, with `arriving`: what bounds the members of the package still arriving.
void extract_archive(zip_t *archive, const std::filesystem::path &zip_path,
                     std::optional<NamesWithNul> cut, const std::filesystem::path &root,
                     int workers, QThread *caller, ArrivingPackage *arriving = nullptr,
                     const FileList *list = nullptr)
{
    const auto check_cancelled = [caller, arriving] {
        if (caller->isInterruptionRequested() || (arriving != nullptr && arriving->abandoned()))
            throw RunCancelled();
    };
    const Plan plan = Planner(archive, zip_path, root, list).take(check_cancelled, std::move(cut));
    SharedArchive shared(archive, zip_path, arriving);
    // The members are independent: each worker writes whole files, the calling thread too.
    const std::size_t helpers = std::min<std::size_t>(
        static_cast<std::size_t>(std::max(workers, 1)) - 1, plan.tasks.size() / 2);
    Extraction extraction(plan, shared, check_cancelled, helpers + 1);
    {
        std::vector<std::jthread> threads;
        threads.reserve(helpers);
        for (std::size_t i = 0; i < helpers; ++i)
            threads.emplace_back([&extraction] { extraction.work(); });
        extraction.work();
    }
    extraction.rethrow_first_failure();
}

} // namespace

void extract_on_workers(const std::filesystem::path &zip_path,
                        const std::filesystem::path &destination, int workers)
{
    const std::filesystem::path root = std::filesystem::canonical(destination);
    const std::unique_ptr<zip_t, ArchiveCloser> archive = open_checked(zip_path);
    extract_archive(archive.get(), zip_path, names_with_nul(zip_path), root, workers,
                    QThread::currentThread());
}

void extract_arriving(ArrivingPackage &package, const std::filesystem::path &zip_path,
                      const std::filesystem::path &destination, const FileList &list,
                      QThread *caller)
{
    const std::filesystem::path root = std::filesystem::canonical(destination);
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_error_t, decltype(&zip_error_fini)> guard(&error, &zip_error_fini);
    zip_source_t *source = package.zip_source_of(&error);
    if (source == nullptr)
        throw_zip_error(&error, zip_path);
    // Without the check of every local header, which would wait for the whole package:
    // check_archive() does it once the package is complete.
    std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive) {
        zip_source_free(source);
        throw_zip_error(&error, zip_path);
    }
    std::optional<NamesWithNul> cut =
        names_with_nul(static_cast<quint64>(package.size()), [&](quint64 offset, quint64 size) {
            QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
            if (!package.read(static_cast<qint64>(offset), bytes.data(), static_cast<qint64>(size)))
                return QByteArray();
            return bytes;
        });
    extract_archive(archive.get(), zip_path, std::move(cut), root,
                    std::max(1, QThread::idealThreadCount()), caller, &package, &list);
}

void check_archive(const std::filesystem::path &zip_path)
{
    open_checked(zip_path);
}

} // namespace updater
