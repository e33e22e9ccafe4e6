#include "updater/install/safe_extract.h"

#include <algorithm>
#include <memory>
#include <cerrno>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <io.h>

#include <QFile>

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
struct MemberCloser {
    void operator()(zip_file_t *file) const { zip_fclose(file); }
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

void check_interruption()
{
    if (QThread::currentThread()->isInterruptionRequested())
        throw RunCancelled();
}

// The member's target file, created or emptied. Plain system calls where there are any: a
// package may hold tens of thousands of small files.
class OutputFile {
public:
    explicit OutputFile(const std::filesystem::path &path)
        : path_(path)
#ifdef _WIN32
          ,
          file_(fs::to_qstring(path))
#endif
    {
#ifdef _WIN32
        if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate))
            fail();
#else
        do {
            fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0)
            fail("cannot create the file");
#endif
    }
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile()
    {
#ifndef _WIN32
        if (fd_ >= 0)
            ::close(fd_);
#endif
    }

    void write(const char *data, std::size_t size)
    {
#ifdef _WIN32
        if (file_.write(data, static_cast<qint64>(size)) != static_cast<qint64>(size))
            fail();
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
        if (!file_.flush()
            || win_platform::flush_file_handle(
                   reinterpret_cast<void *>(::_get_osfhandle(file_.handle())))
                   != 0)
            fail();
        file_.close();
#else
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0 && errno != EINTR)
            fail("cannot write the file");
#endif
    }

private:
#ifdef _WIN32
    [[noreturn]] void fail()
    {
        const std::errc reason = file_.error() == QFileDevice::OpenError
                                     ? std::errc::permission_denied
                                     : std::errc::io_error;
        throw std::filesystem::filesystem_error(file_.errorString().toStdString(), path_,
                                                std::make_error_code(reason));
    }
#else
    [[noreturn]] void fail(const char *what)
    {
        throw std::filesystem::filesystem_error(what, path_,
                                                std::error_code(errno, std::generic_category()));
    }
#endif
    std::filesystem::path path_;
#ifdef _WIN32
    QFile file_;
#else
    int fd_ = -1;
#endif
};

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

void extract_member(zip_t *archive, zip_uint64_t index, const zip_stat_t &stat,
                    const std::filesystem::path &zip_path, const std::filesystem::path &target)
{
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
        throw UnreadableMemberError("encrypted member");
    const int method = (stat.valid & ZIP_STAT_COMP_METHOD) ? stat.comp_method : ZIP_CM_STORE;
    const bool raw = !zip_decoders::decodes_itself(method);

    std::unique_ptr<zip_file_t, MemberCloser> member(
        zip_fopen_index(archive, index, raw ? ZIP_FL_COMPRESSED : 0));
    if (!member)
        throw_zip_error(zip_get_error(archive), zip_path);

    OutputFile output(target);
    if (raw) {
        zip_decoders::decode_raw_member(member.get(), method, stat.size, stat.crc,
                                        [&](const char *data, std::size_t size) {
                                            check_interruption();
                                            output.write(data, size);
                                        });
    } else {
        std::vector<char> buffer(zip_decoders::piece_size(stat.size));
        for (;;) {
            const zip_int64_t got = zip_fread(member.get(), buffer.data(), buffer.size());
            if (got < 0)
                throw_zip_error(zip_file_get_error(member.get()), zip_path);
            if (got == 0)
                break;
            check_interruption();
            output.write(buffer.data(), static_cast<std::size_t>(got));
        }
    }
#ifndef _WIN32
    // A launcher that updates itself on Linux must be able to start again.
    if (owner_executable(archive, index))
        output.make_owner_executable();
#endif
    output.close();
}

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
    const std::filesystem::path root = std::filesystem::canonical(destination);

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

    // The destination is new and holds only what this extraction writes, so nothing in it can be
    // a link: a target is checked lexically, and each folder is resolved once, when it is made.
    std::unordered_set<std::filesystem::path::string_type> known_folders{root.native()};
    auto make_folder = [&](const std::filesystem::path &folder, const QString &name) {
        if (known_folders.contains(folder.native()))
            return;
        std::filesystem::create_directories(folder);
        if (!is_inside(std::filesystem::canonical(folder), root))
            unsafe(name);
        known_folders.insert(folder.native());
    };

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    // A name ends at its first NUL byte, which libzip's names no longer show.
    const std::vector<RawMemberName> raw_names = central_directory_names(zip_path);
    const bool raw_names_fit = raw_names.size() == static_cast<std::size_t>(count);
    for (zip_int64_t i = 0; i < count; ++i) {
        check_interruption();
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_STRICT, &stat) != 0)
            throw_zip_error(zip_get_error(archive.get()), zip_path);
        QString name = QString::fromUtf8(stat.name);
        if (raw_names_fit) {
            const RawMemberName &raw = raw_names[static_cast<std::size_t>(i)];
            if (const qsizetype nul = raw.bytes.indexOf('\0'); nul >= 0) {
                // Code page 437 gives one character per byte; UTF-8 as many as the prefix holds.
                name.truncate(raw.utf8 ? QString::fromUtf8(raw.bytes.first(nul)).size() : nul);
            }
        }

        const std::filesystem::path relative = safe_member_path(name);
        if (name.endsWith(u'/') || name.endsWith(u'\\')) {
            make_folder(relative.empty() ? root : root / relative, name);
            continue;
        }
        // A file named "." names the destination itself: no path escapes, and creating the file
        // over the folder fails as a file system failure.
        const std::filesystem::path target = relative.empty() ? root : root / relative;
        make_folder(relative.empty() ? root : target.parent_path(), name);
        extract_member(archive.get(), index, stat, zip_path, target);
    }
}

} // namespace updater
