#include "destination.h"

#include <stdexcept>

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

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

// Runs `program` with `arguments` (never through a shell), feeding it `input` and telling
// `line` each line of its standard output as it comes.
Ran run_tool(const QString &program, const QStringList &arguments, const QByteArray &input = {},
             const std::function<void(const QString &)> &line = {})
{
    QProcess process;
    process.setProcessEnvironment(local_zone::started_environment());
    process.start(program, arguments);
    if (!process.waitForStarted(-1))
        throw std::runtime_error(program.toStdString() + " cannot be started ("
                                 + process.errorString().toStdString()
                                 + "): install it (scripts/packages.sh names it)");
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    Ran ran;
    QByteArray pending;
    const auto drain = [&] {
        pending += process.readAllStandardOutput();
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            const QString text = QString::fromUtf8(pending.first(end));
            pending.remove(0, end + 1);
            ran.out += text + u'\n';
            if (line)
                line(text);
        }
    };
    for (bool finished = false; !finished;) {
        finished = process.waitForFinished(100) || process.state() == QProcess::NotRunning;
        drain();
    }
    if (!pending.isEmpty()) {
        ran.out += QString::fromUtf8(pending);
        if (line)
            line(QString::fromUtf8(pending));
    }
    ran.err = QString::fromUtf8(process.readAllStandardError()).trimmed();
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
    process.start(u"rclone"_s, {u"listremotes"_s});
    if (!process.waitForStarted(-1) || !process.waitForFinished(-1))
        return {};
    QStringList remotes;
    for (const QString &line : QString::fromUtf8(process.readAllStandardOutput()).split(u'\n'))
        if (!line.trimmed().isEmpty())
            remotes.append(line.trimmed().chopped(line.trimmed().endsWith(u':') ? 1 : 0));
    return remotes;
}

} // namespace

Destination Destination::parse(const QString &text)
{
    if (text.isEmpty())
        throw std::runtime_error("the destination is empty");
    // Whatever follows, rsync and rclone would read it as an option.
    if (text.startsWith(u'-'))
        throw std::runtime_error(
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
    if (colon <= 1 || (slash >= 0 && slash < colon)
        || std::filesystem::is_directory(fs::to_path(slash < 0 ? text : text.first(slash))))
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
                       const std::function<void(const QString &name)> &done) const
{
    if (names.isEmpty())
        return;
    if (kind_ == Kind::Rclone) {
        static const QRegularExpression copied(u"INFO\\s+:\\s+(.+): Copied"_s);
        // rclone says what it copied on standard error: read it afterwards.
        const Ran ran = run_tool(u"rclone"_s,
                                 {u"copy"_s, u"-v"_s, u"--no-traverse"_s, u"--files-from"_s, u"-"_s,
                                  u"--"_s, local_argument(source), folder()},
                                 lines_of(names));
        for (const QString &line : ran.err.split(u'\n')) {
            const QRegularExpressionMatch match = copied.match(line);
            if (match.hasMatch())
                done(match.captured(1));
        }
        require(ran, u"rclone copy to "_s + text_);
        return;
    }
    QStringList options{u"--times"_s, u"--mkpath"_s, u"--out-format=%n"_s};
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
        lines_of(names), done);
    require(ran, u"rsync to "_s + text_);
}

QStringList Destination::differing(const std::filesystem::path &source,
                                   const QStringList &names) const
{
    if (names.isEmpty())
        return {};
    QStringList found;
    if (kind_ == Kind::Rclone) {
        // One line per file: "= name" when both sides agree in size and in every hash the
        // remote keeps.
        const Ran ran =
            run_tool(u"rclone"_s,
                     {u"check"_s, u"--one-way"_s, u"--files-from"_s, u"-"_s, u"--combined"_s,
                      u"-"_s, u"--"_s, local_argument(source), folder()},
                     lines_of(names));
        for (const QString &line : ran.out.split(u'\n'))
            if (line.size() > 2 && !line.startsWith(u"= "_s) && names.contains(line.mid(2)))
                found.append(line.mid(2));
        if (ran.code != 0 && found.isEmpty())
            require(ran, u"rclone check of "_s + text_);
        return found;
    }
    // What a checksumming dry run would still send differs; the receiving side reads its copy.
    const Ran ran = run_tool(u"rsync"_s,
                             {u"--checksum"_s, u"--dry-run"_s, u"--out-format=%n"_s,
                              u"--files-from=-"_s, u"--"_s, source_folder(source), folder()},
                             lines_of(names));
    if (ran.code != 0 && ran.code != 23)
        require(ran, u"rsync check of "_s + text_);
    // Its complaints come on the same channel; only the names asked about count.
    for (const QString &line : ran.out.split(u'\n'))
        if (names.contains(line))
            found.append(line);
    return found;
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
        // A rename where the backend has one (a local or SFTP folder); on an object store the
        // object appears whole either way.
        for (const QString &name : names)
            require(
                run_tool(u"rclone"_s, {u"moveto"_s, u"--"_s, folder() + u'/' + staged_name(name),
                                       folder() + u'/' + name}),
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
