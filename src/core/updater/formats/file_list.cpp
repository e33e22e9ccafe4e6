#include "updater/formats/file_list.h"

#include <algorithm>

#include "updater/formats/manifest.h"

namespace updater {
namespace {

using namespace Qt::Literals::StringLiterals;

constexpr QByteArrayView HEADER = "brennoch-files 1\n";
constexpr QByteArrayView INSTALLED_HEADER = "brennoch-installed ";

} // namespace

bool is_safe_path(const QString &path)
{
    if (path.isEmpty() || path.startsWith(u'/') || path.endsWith(u'/') || path.contains(u'\\'))
        return false;
    if (std::any_of(path.cbegin(), path.cend(), [](QChar c) { return c.unicode() < 0x20; }))
        return false;
    const QStringList parts = path.split(u'/');
    return std::none_of(parts.cbegin(), parts.cend(), [](const QString &part) {
        return part.isEmpty() || part == u"." || part == u".."
               || (part.size() >= 2 && part.at(1) == u':');
    });
}

QString name_key(const QString &path)
{
#ifdef _WIN32
    return path.toCaseFolded();
#else
    return path;
#endif
}

FileList::FileList(QList<ListedFile> files) : files_(std::move(files))
{
    std::sort(files_.begin(), files_.end(),
              [](const ListedFile &a, const ListedFile &b) { return a.path < b.path; });
    for (qsizetype i = 0; i < files_.size(); ++i) {
        const QString &path = files_[i].path;
        if (!is_safe_path(path))
            throw FileListError("an unsafe path: " + path.toStdString());
        const QString key = name_key(path);
        if (by_key_.contains(key))
            throw FileListError("a path listed twice: " + path.toStdString());
        by_key_.insert(key, i);
        for (qsizetype at = key.indexOf(u'/'); at >= 0; at = key.indexOf(u'/', at + 1))
            folders_.insert(key.first(at), 0);
    }
    for (const ListedFile &file : files_) {
        if (folders_.contains(name_key(file.path)))
            throw FileListError("a path listed as a file and as a folder: "
                                + file.path.toStdString());
    }
}

const ListedFile *FileList::find(const QString &path) const
{
    const auto at = by_key_.constFind(name_key(path));
    return at == by_key_.constEnd() ? nullptr : &files_[*at];
}

bool FileList::has_folder(const QString &path) const
{
    return folders_.contains(name_key(path));
}

QByteArray file_list_text(const FileList &list)
{
    QByteArray text = HEADER.toByteArray();
    for (const ListedFile &file : list.files())
        text += file.sha256.hex() + ' ' + QByteArray::number(file.size) + ' ' + file.path.toUtf8()
                + '\n';
    return text;
}

FileList parse_file_list(QByteArrayView text)
{
    if (!text.startsWith(HEADER))
        throw FileListError("not a file list");
    if (!text.endsWith('\n'))
        throw FileListError("the last line is cut off");
    QList<ListedFile> files;
    const QList<QByteArray> lines = text.sliced(HEADER.size()).toByteArray().split('\n');
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        const qsizetype size_at = line.indexOf(' ');
        const qsizetype path_at = size_at < 0 ? -1 : line.indexOf(' ', size_at + 1);
        const std::optional<Sha256Digest> digest =
            size_at == 64 ? Sha256Digest::from_hex(line.first(64)) : std::nullopt;
        if (!digest || path_at < 0)
            throw FileListError("a line is not a listed file");
        const std::optional<qint64> size =
            parse_whole_number(QString::fromLatin1(line.sliced(65, path_at - 65)));
        if (!size)
            throw FileListError("a size is not a whole number");
        files.append({QString::fromUtf8(line.sliced(path_at + 1)), *size, *digest});
    }
    FileList list(std::move(files));
    // Anything but the one written form (another order, spare spaces, "007", invalid UTF-8)
    // could be read in two ways.
    if (file_list_text(list) != text)
        throw FileListError("the list is not in its one written form");
    return list;
}

QByteArray installed_list_text(const InstalledList &installed)
{
    return INSTALLED_HEADER.toByteArray() + QByteArray::number(installed.version) + '\n'
           + file_list_text(installed.list);
}

std::optional<InstalledList> parse_installed_list(QByteArrayView text)
{
    if (!text.startsWith(INSTALLED_HEADER))
        return std::nullopt;
    const qsizetype end = text.indexOf('\n');
    if (end < 0)
        return std::nullopt;
    const std::optional<int> version = parse_version_text(
        QString::fromLatin1(text.sliced(INSTALLED_HEADER.size(), end - INSTALLED_HEADER.size())));
    if (!version)
        return std::nullopt;
    try {
        return InstalledList{*version, parse_file_list(text.sliced(end + 1))};
    } catch (const FileListError &) {
        return std::nullopt;
    }
}

} // namespace updater
