#include "destination.h"

#include <stdexcept>

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>
#endif
#ifdef _WIN32
#include "win/win_platform.h"
#endif

#include "command_line.h"
#include "every_core.h"
#include "fs/atomic_file.h"
#include "fs/path_text.h"
#include "local_zone.h"

namespace publish {
namespace {

using namespace Qt::Literals::StringLiterals;

// What one run of rsync or rclone gave back.
struct Ran {
    int code = 0;
    QString out;
    QString err;
};

// Has the system end `process`'s program with this one. Linux: the kernel sends it SIGTERM when
// this process ends, also when it is killed outright (rsync then ends its ssh itself). The
// children stay in this process's group, so that ssh can still ask at the terminal for a
// password or a host key. Windows: this process and every child it starts share a job that
// ends with it.
void end_with_this_process(QProcess &process)
{
#ifdef Q_OS_LINUX
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // This process ended before the request took hold: nothing would end the child.
        if (::getppid() != parent)
            ::_exit(127);
    });
#else
    Q_UNUSED(process);
#endif
#ifdef _WIN32
    static const bool joined = win_platform::end_children_with_this_process();
    Q_UNUSED(joined);
#endif
}

// Splits what `pending` holds into lines ended by '\n' or '\r' (rsync rewrites its progress line
// with '\r'), telling `line` each whole one.
void split_lines(QByteArray &pending, QString &all,
                 const std::function<void(const QString &)> &line)
{
    for (;;) {
        const qsizetype newline = pending.indexOf('\n');
        const qsizetype carriage = pending.indexOf('\r');
        const qsizetype end =
            newline < 0 ? carriage : (carriage < 0 ? newline : std::min(newline, carriage));
        if (end < 0)
            return;
        const QString text = QString::fromUtf8(pending.first(end));
        pending.remove(0, end + 1);
        if (text.isEmpty())
            continue;
        all += text + u'\n';
        if (line)
            line(text);
    }
}

// Runs `program` with `arguments` (never through a shell), feeding it `input` and telling
// `out_line` and `err_line` each line of its standard output and error as it comes.
Ran run_tool(const QString &program, const QStringList &arguments, const QByteArray &input = {},
             const std::function<void(const QString &)> &out_line = {},
             const std::function<void(const QString &)> &err_line = {})
{
    QProcess process;
    process.setProcessEnvironment(local_zone::started_environment());
    end_with_this_process(process);
    process.start(program, arguments);
    if (!process.waitForStarted(-1))
        throw std::runtime_error(program.toStdString() + " cannot be started ("
                                 + process.errorString().toStdString()
                                 + "): install it (scripts/packages.sh names it)");
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    Ran ran;
    QByteArray out;
    QByteArray err;
    for (bool finished = false; !finished;) {
        finished = process.waitForFinished(100) || process.state() == QProcess::NotRunning;
        out += process.readAllStandardOutput();
        err += process.readAllStandardError();
        split_lines(out, ran.out, out_line);
        split_lines(err, ran.err, err_line);
    }
    out += '\n';
    err += '\n';
    split_lines(out, ran.out, out_line);
    split_lines(err, ran.err, err_line);
    ran.err = ran.err.trimmed();
    ran.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return ran;
}

// Throws unless `ran` ended well, with what the tool said.
void require(const Ran &ran, const QString &what)
{
    if (ran.code != 0)
        throw std::runtime_error(
            QString(what + u" failed (exit code %1)"_s.arg(ran.code)
                    + (ran.err.isEmpty() ? QString() : u": "_s + ran.err.section(u'\n', -3)))
                .toStdString());
}

QByteArray lines_of(const QStringList &names)
{
    return names.isEmpty() ? QByteArray() : (names.join(u'\n') + u'\n').toUtf8();
}

// A local path as rsync and rclone are given it: absolute, so that neither reads a colon before
// its first slash as a host's or a remote's, nor a leading '-' as an option.
QString local_argument(const std::filesystem::path &path)
{
    return fs::to_qstring(std::filesystem::absolute(path));
}

QString source_folder(const std::filesystem::path &source)
{
    QString folder = local_argument(source);
    return folder.endsWith(u'/') ? folder : folder + u'/';
}

QString staged_name(const QString &name)
{
    return name + QString::fromLatin1(fs::TEMPORARY_SUFFIX);
}

// The names of the remotes rclone knows, or none when there is no rclone.
QStringList rclone_remotes()
{
    QProcess process;
    process.setProcessEnvironment(local_zone::started_environment());
    end_with_this_process(process);
    process.start(u"rclone"_s, {u"listremotes"_s});
    if (!process.waitForStarted(-1) || !process.waitForFinished(-1))
        return {};
    QStringList remotes;
    for (const QString &line : QString::fromUtf8(process.readAllStandardOutput()).split(u'\n'))
        if (!line.trimmed().isEmpty())
            remotes.append(line.trimmed().chopped(line.trimmed().endsWith(u':') ? 1 : 0));
    return remotes;
}

// "HEX  NAME" lines, as rclone hashsum writes them, for the names asked about.
QHash<QString, updater::Sha256Digest> parse_hashsums(const QString &text, const QStringList &names)
{
    QHash<QString, updater::Sha256Digest> found;
    static const QRegularExpression row(u"^([0-9a-f]{64})  (.+)$"_s);
    for (const QString &line : text.split(u'\n')) {
        const QRegularExpressionMatch match = row.match(line);
        if (!match.hasMatch() || !names.contains(match.captured(2)))
            continue;
        if (const auto digest = updater::Sha256Digest::from_hex(match.captured(1).toLatin1()))
            found.insert(match.captured(2), *digest);
    }
    return found;
}

// The SHA-256 of each file of `folder` named, on every core; those it cannot read are left out.
QHash<QString, updater::Sha256Digest> hash_here(const std::filesystem::path &folder,
                                                const QStringList &names)
{
    std::vector<std::optional<updater::Sha256Digest>> digests(names.size());
    on_every_core(names.size(), [&](qsizetype i) {
        try {
            digests[i] = updater::sha256_of_file(folder / fs::to_path(names[i]));
        } catch (const std::filesystem::filesystem_error &) {
        }
    });
    QHash<QString, updater::Sha256Digest> found;
    for (qsizetype i = 0; i < names.size(); ++i)
        if (digests[i])
            found.insert(names[i], *digests[i]);
    return found;
}

// How much a read-back holds on this disk at once before it is hashed and let go.
constexpr qint64 READ_BACK_BATCH_BYTES = 512LL * 1024 * 1024;

} // namespace

QString proof_name(Destination::Proof proof)
{
    switch (proof) {
    case Destination::Proof::Sha256There:
        return u"sha256 there"_s;
    case Destination::Proof::Sha256ReadBack:
        return u"sha256 read back"_s;
    case Destination::Proof::ChecksumThere:
        return u"checksum there"_s;
    case Destination::Proof::ReadBack:
        return u"read back"_s;
    case Destination::Proof::Size:
        return u"size"_s;
    }
    return {};
}

Destination Destination::parse(const QString &text)
{
    if (text.isEmpty())
        throw UsageError("the destination is empty");
    // Whatever follows, rsync and rclone would read it as an option.
    if (text.startsWith(u'-'))
        throw UsageError(
            QString(u"the destination "_s + text
                    + u" begins with '-', which rsync and rclone would read as an option; give a "
                      "local folder of that name as ./"_s
                    + text)
                .toStdString());
    // rclone's own form for a backend without a configured remote.
    if (text.startsWith(u':'))
        return {Kind::Rclone, text};
    const qsizetype colon = text.indexOf(u':');
    const qsizetype slash = text.indexOf(u'/');
    // A colon after a slash belongs to a local path, as does a drive letter, and so does one in
    // the name of a local folder that is there.
    std::error_code unreadable;
    if (colon <= 1 || (slash >= 0 && slash < colon)
        || std::filesystem::is_directory(fs::to_path(slash < 0 ? text : text.first(slash)),
                                         unreadable))
        return {Kind::Folder, text, std::filesystem::absolute(fs::to_path(text))};
    QString host = text.first(colon);
    if (rclone_remotes().contains(host))
        return {Kind::Rclone, text};
    return {Kind::Rsync, text};
}

QString Destination::folder() const
{
    if (kind_ == Kind::Rclone)
        return text_.endsWith(u'/') ? text_.chopped(1) : text_;
    const QString path = kind_ == Kind::Folder ? fs::to_qstring(local_) : text_;
    return path.endsWith(u'/') ? path : path + u'/';
}

const QStringList &Destination::remote_hashes() const
{
    if (!remote_hashes_) {
        const Ran ran = run_tool(u"rclone"_s, {u"backend"_s, u"features"_s, u"--"_s, folder()});
        require(ran, u"asking rclone what "_s + text_ + u" keeps"_s);
        QStringList hashes;
        for (const QJsonValue &hash :
             QJsonDocument::fromJson(ran.out.toUtf8())[u"Hashes"_s].toArray())
            hashes.append(hash.toString());
        remote_hashes_ = hashes;
    }
    return *remote_hashes_;
}

QList<Destination::Listed> Destination::list() const
{
    QList<Listed> found;
    switch (kind_) {
    case Kind::Folder: {
        if (!std::filesystem::is_directory(local_))
            return found;
        for (const std::filesystem::directory_entry &item :
             std::filesystem::directory_iterator(local_)) {
            if (!item.is_regular_file() || item.is_symlink())
                continue;
            const QFileInfo info(fs::to_qstring(item.path()));
            found.append(
                {fs::to_qstring(item.path().filename()), info.size(), info.lastModified().toUTC()});
        }
        return found;
    }
    case Kind::Rsync: {
        const Ran ran = run_tool(u"rsync"_s, {u"--list-only"_s, u"--no-h"_s, u"--"_s, folder()});
        // 23: the folder is not there yet.
        if (ran.code == 23 && ran.err.contains(u"No such file or directory"_s))
            return found;
        require(ran, u"listing "_s + text_ + u" with rsync"_s);
        static const QRegularExpression row(
            u"^-\\S+\\s+([0-9,.]+)\\s+(\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d)\\s(.+)$"_s);
        for (const QString &line : ran.out.split(u'\n')) {
            const QRegularExpressionMatch match = row.match(line);
            if (!match.hasMatch() || match.captured(3).contains(u'/'))
                continue;
            QDateTime when = QDateTime::fromString(match.captured(2), u"yyyy/MM/dd HH:mm:ss"_s);
            found.append(
                {match.captured(3), match.captured(1).remove(u',').toLongLong(), when.toUTC()});
        }
        return found;
    }
    case Kind::Rclone: {
        const Ran ran = run_tool(u"rclone"_s, {u"lsjson"_s, u"--files-only"_s, u"--"_s, folder()});
        // 3: the directory is not there yet.
        if (ran.code == 3)
            return found;
        require(ran, u"listing "_s + text_ + u" with rclone"_s);
        for (const QJsonValue &value : QJsonDocument::fromJson(ran.out.toUtf8()).array()) {
            const QJsonObject item = value.toObject();
            found.append(
                {item[u"Name"_s].toString(), static_cast<qint64>(item[u"Size"_s].toDouble()),
                 QDateTime::fromString(item[u"ModTime"_s].toString(), Qt::ISODateWithMs).toUTC()});
        }
        return found;
    }
    }
    return found;
}

void Destination::copy(const std::filesystem::path &source, const QStringList &names,
                       const std::function<void(qint64 files, qint64 bytes)> &moved) const
{
    if (names.isEmpty())
        return;
    if (kind_ == Kind::Rclone) {
        // rclone's own statistics, as JSON lines on standard error every second: the bytes move
        // while a large file travels, not only when it ends.
        QStringList errors;
        const auto line = [&](const QString &text) {
            const QJsonObject entry = QJsonDocument::fromJson(text.toUtf8()).object();
            if (entry.isEmpty()) {
                errors.append(text);
                return;
            }
            const QJsonObject stats = entry[u"stats"_s].toObject();
            if (!stats.isEmpty())
                moved(static_cast<qint64>(stats[u"transfers"_s].toDouble()),
                      static_cast<qint64>(stats[u"bytes"_s].toDouble()));
            else if (entry[u"level"_s].toString() == u"error"_s)
                errors.append(entry[u"object"_s].toString() + u": "_s + entry[u"msg"_s].toString());
        };
        Ran ran =
            run_tool(u"rclone"_s,
                     {u"copy"_s, u"--ignore-times"_s, u"--no-traverse"_s, u"--files-from"_s, u"-"_s,
                      u"--use-json-log"_s, u"--stats"_s, u"1s"_s, u"--stats-log-level"_s,
                      u"NOTICE"_s, u"--"_s, local_argument(source), folder()},
                     lines_of(names), {}, line);
        ran.err = errors.join(u'\n');
        require(ran, u"rclone copy to "_s + text_);
        return;
    }
    // rsync's running total: "BYTES  PERCENT  RATE  TIME (xfr#FILES, to-chk=...)", the count
    // of files once the first has gone.
    static const QRegularExpression total(u"^\\s*(\\d+)\\s+\\d+%"_s);
    static const QRegularExpression transferred(u"xfr#(\\d+)"_s);
    qint64 files = 0;
    const auto line = [&](const QString &text) {
        const QRegularExpressionMatch match = total.match(text);
        if (!match.hasMatch())
            return;
        const QRegularExpressionMatch count = transferred.match(text);
        if (count.hasMatch())
            files = count.captured(1).toLongLong();
        moved(files, match.captured(1).toLongLong());
    };
    // Sent whatever the quick check of size and time says: a copy there of the same size and
    // time may hold other bytes.
    QStringList options{u"--times"_s, u"--mkpath"_s, u"--ignore-times"_s, u"--info=progress2"_s,
                        u"--no-h"_s};
    if (kind_ == Kind::Folder) {
        std::filesystem::create_directories(local_);
        // On the disk before an index names them, so a crash of the server cannot leave an
        // index naming empty files; and the index renames then wait for no one's data.
        options.append(u"--fsync"_s);
    }
    // rsync writes each file under a temporary name beside it and renames it when whole.
    const Ran ran = run_tool(
        u"rsync"_s,
        options + QStringList{u"--files-from=-"_s, u"--"_s, source_folder(source), folder()},
        lines_of(names), line);
    require(ran, u"rsync to "_s + text_);
}

QHash<QString, updater::Sha256Digest> Destination::read_back_sha256(const QStringList &names) const
{
    if (kind_ == Kind::Folder)
        return hash_here(local_, names);
    if (kind_ == Kind::Rclone) {
        // rclone reads each file and hashes it here, keeping nothing on the disk.
        const Ran ran = run_tool(u"rclone"_s,
                                 {u"hashsum"_s, u"sha256"_s, u"--download"_s, u"--files-from"_s,
                                  u"-"_s, u"--"_s, folder()},
                                 lines_of(names));
        return parse_hashsums(ran.out, names);
    }
    // rsync reads a batch into a scratch folder here, which is hashed and emptied before the
    // next: the disk holds at most a batch.
    QHash<QString, qint64> sizes;
    for (const Listed &item : list())
        sizes.insert(item.name, item.size);
    QHash<QString, updater::Sha256Digest> found;
    for (qsizetype first = 0; first < names.size();) {
        QStringList batch;
        qint64 bytes = 0;
        for (; first < names.size() && (batch.isEmpty() || bytes < READ_BACK_BATCH_BYTES);
             ++first) {
            if (!sizes.contains(names[first]))
                continue; // not there: nothing to read
            batch.append(names[first]);
            bytes += sizes.value(names[first]);
        }
        const QTemporaryDir scratch;
        if (!scratch.isValid())
            throw std::runtime_error("cannot create a scratch folder to read back what was pushed");
        fetch(batch, fs::to_path(scratch.path()));
        found.insert(hash_here(fs::to_path(scratch.path()), batch));
    }
    return found;
}

QHash<QString, Destination::Proven> Destination::prove(const std::filesystem::path &source,
                                                       const QList<Wanted> &files,
                                                       Strength strength) const
{
    QHash<QString, Proven> proven;
    if (files.isEmpty())
        return proven;
    QStringList names;
    for (const Wanted &file : files)
        names.append(file.name);
    // By the SHA-256 of each copy, computed there or read back.
    const auto by_sha256 = [&](const QHash<QString, updater::Sha256Digest> &there, Proof proof) {
        for (const Wanted &file : files) {
            const auto found = there.constFind(file.name);
            proven.insert(file.name, {proof, found != there.cend() && *found == file.sha256});
        }
    };
    // By a transport's own comparison: the names it found differing (or missing) do not match.
    const auto by_comparison = [&](const QStringList &differing, Proof proof) {
        for (const Wanted &file : files)
            proven.insert(file.name, {proof, !differing.contains(file.name)});
    };
    switch (kind_) {
    case Kind::Folder:
        // Here, reading the copy is as cheap as any checksum of it.
        by_sha256(read_back_sha256(names), Proof::Sha256ReadBack);
        return proven;
    case Kind::Rsync: {
        if (strength != Strength::Usual) {
            by_sha256(read_back_sha256(names), Proof::Sha256ReadBack);
            return proven;
        }
        // What a checksumming dry run would still send differs; the receiving side reads its
        // copy for its checksum.
        const Ran ran = run_tool(u"rsync"_s,
                                 {u"--checksum"_s, u"--dry-run"_s, u"--out-format=%n"_s,
                                  u"--files-from=-"_s, u"--"_s, source_folder(source), folder()},
                                 lines_of(names));
        if (ran.code != 0 && ran.code != 23)
            require(ran, u"rsync check of "_s + text_);
        // Its complaints come on the same channel; only the names asked about count.
        QStringList differing;
        for (const QString &line : ran.out.split(u'\n'))
            if (names.contains(line))
                differing.append(line);
        by_comparison(differing, Proof::ChecksumThere);
        return proven;
    }
    case Kind::Rclone: {
        if (strength == Strength::Sha256) {
            if (remote_hashes().contains(u"sha256"_s)) {
                const Ran ran = run_tool(
                    u"rclone"_s,
                    {u"hashsum"_s, u"sha256"_s, u"--files-from"_s, u"-"_s, u"--"_s, folder()},
                    lines_of(names));
                by_sha256(parse_hashsums(ran.out, names), Proof::Sha256There);
            } else {
                by_sha256(read_back_sha256(names), Proof::Sha256ReadBack);
            }
            return proven;
        }
        const bool whole = strength == Strength::Whole;
        // Without a hash there, rclone check compares the sizes, which are known to agree.
        if (!whole && remote_hashes().isEmpty()) {
            by_comparison({}, Proof::Size);
            return proven;
        }
        // One line per file: "= name" when both sides agree, in a hash both keep or, with
        // --download, byte for byte.
        QStringList arguments{u"check"_s, u"--one-way"_s,  u"--files-from"_s,
                              u"-"_s,     u"--combined"_s, u"-"_s};
        if (whole)
            arguments.append(u"--download"_s);
        const Ran ran = run_tool(u"rclone"_s,
                                 arguments + QStringList{u"--"_s, local_argument(source), folder()},
                                 lines_of(names));
        QStringList agreeing;
        for (const QString &line : ran.out.split(u'\n'))
            if (line.startsWith(u"= "_s))
                agreeing.append(line.mid(2));
        if (ran.code != 0 && ran.out.trimmed().isEmpty())
            require(ran, u"rclone check of "_s + text_);
        QStringList differing;
        for (const QString &name : names)
            if (!agreeing.contains(name))
                differing.append(name);
        by_comparison(differing, whole ? Proof::ReadBack : Proof::ChecksumThere);
        return proven;
    }
    }
    return proven;
}

void Destination::fetch(const QStringList &names, const std::filesystem::path &target) const
{
    if (names.isEmpty())
        return;
    switch (kind_) {
    case Kind::Folder:
        for (const QString &name : names) {
            std::error_code missing;
            std::filesystem::copy_file(local_ / fs::to_path(name), target / fs::to_path(name),
                                       std::filesystem::copy_options::overwrite_existing, missing);
        }
        return;
    case Kind::Rsync: {
        const Ran ran =
            run_tool(u"rsync"_s, {u"--files-from=-"_s, u"--"_s, folder(), source_folder(target)},
                     lines_of(names));
        // 23: some are not there, which the caller finds missing.
        if (ran.code != 23)
            require(ran, u"reading back from "_s + text_ + u" with rsync"_s);
        return;
    }
    case Kind::Rclone: {
        const Ran ran = run_tool(u"rclone"_s,
                                 {u"copy"_s, u"--no-traverse"_s, u"--files-from"_s, u"-"_s, u"--"_s,
                                  folder(), local_argument(target)},
                                 lines_of(names));
        // A file that is not there fails the copy of that file alone; the caller finds it
        // missing.
        if (ran.code != 0 && !ran.err.contains(u"not found"_s))
            require(ran, u"reading back from "_s + text_ + u" with rclone"_s);
        return;
    }
    }
}

void Destination::replace_in_order(const std::filesystem::path &source,
                                   const QStringList &names) const
{
    switch (kind_) {
    case Kind::Folder: {
        for (const QString &name : names)
            require(run_tool(u"rsync"_s, {u"--times"_s, u"--ignore-times"_s, u"--fsync"_s, u"--"_s,
                                          local_argument(source / fs::to_path(name)),
                                          fs::to_qstring(local_ / fs::to_path(staged_name(name)))}),
                    u"rsync of "_s + name);
        // Each rename is the commit point of its file; done back to back, readers see the
        // three disagree for the moments between them only.
        for (const QString &name : names)
            std::filesystem::rename(local_ / fs::to_path(staged_name(name)),
                                    local_ / fs::to_path(name));
        return;
    }
    case Kind::Rsync:
        // rsync's own temporary name and rename for each; a remote rename of our own would need
        // a shell there.
        for (const QString &name : names)
            require(run_tool(u"rsync"_s, {u"--times"_s, u"--ignore-times"_s, u"--fsync"_s, u"--"_s,
                                          local_argument(source / fs::to_path(name)), folder()}),
                    u"rsync of "_s + name + u" to "_s + text_);
        return;
    case Kind::Rclone:
        for (const QString &name : names)
            require(run_tool(u"rclone"_s, {u"copyto"_s, u"--ignore-times"_s, u"--"_s,
                                           local_argument(source / fs::to_path(name)),
                                           folder() + u'/' + staged_name(name)}),
                    u"rclone copy of "_s + name + u" to "_s + text_);
        // A rename where the backend has one (a local, SFTP or WebDAV folder); on an object
        // store the object appears whole either way. Without --ignore-times, rclone takes a
        // target of the same size and time for the same file and drops the staged one.
        for (const QString &name : names)
            require(run_tool(u"rclone"_s,
                             {u"moveto"_s, u"--ignore-times"_s, u"--"_s,
                              folder() + u'/' + staged_name(name), folder() + u'/' + name}),
                    u"rclone move of "_s + name + u" in "_s + text_);
        return;
    }
}

void Destination::remove(const QStringList &names) const
{
    if (names.isEmpty())
        return;
    switch (kind_) {
    case Kind::Folder:
        for (const QString &name : names)
            std::filesystem::remove(local_ / fs::to_path(name));
        return;
    case Kind::Rsync: {
        // Names missing from an empty source become deletions on the receiving side.
        const QTemporaryDir empty;
        if (!empty.isValid())
            throw std::runtime_error("cannot create an empty scratch folder for rsync");
        const Ran ran = run_tool(u"rsync"_s,
                                 {u"--recursive"_s, u"--delete-missing-args"_s, u"--files-from=-"_s,
                                  u"--"_s, source_folder(fs::to_path(empty.path())), folder()},
                                 lines_of(names));
        require(ran, u"rsync removal in "_s + text_);
        return;
    }
    case Kind::Rclone:
        for (const QString &name : names)
            require(run_tool(u"rclone"_s, {u"deletefile"_s, u"--"_s, folder() + u'/' + name}),
                    u"rclone removal of "_s + name + u" in "_s + text_);
        return;
    }
}

} // namespace publish
