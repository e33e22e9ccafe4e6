#include "updater/formats/file_list.h"

#include <algorithm>
#include <limits>
#include <numeric>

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

FileList::FileList(QList<ListedFile> files)
{
    std::sort(files.begin(), files.end(),
              [](const ListedFile &a, const ListedFile &b) { return a.path < b.path; });
    for (const ListedFile &file : files)
        append(file.path.toUtf8(), file.size, file.sha256);
    finish();
}

void FileList::append(QByteArrayView utf8_path, qint64 size, const Sha256Digest &sha256)
{
    if (paths_.size() + utf8_path.size() > std::numeric_limits<quint32>::max())
        throw FileListError("the paths of the list are too long together");
    entries_.push_back(Entry{static_cast<quint32>(paths_.size()),
                             static_cast<quint32>(utf8_path.size()), size, sha256});
    paths_.append(utf8_path);
}

QByteArrayView FileList::key_of(quint32 at) const
{
#ifdef _WIN32
    return QByteArrayView(keys_).sliced(key_offsets_[at], key_offsets_[at + 1] - key_offsets_[at]);
#else
    return path_bytes(entries_[at]);
#endif
}

void FileList::finish()
{
    paths_.squeeze();
    entries_.shrink_to_fit();
    for (const Entry &entry : entries_) {
        const QString path = QString::fromUtf8(path_bytes(entry));
        if (!is_safe_path(path))
            throw FileListError("an unsafe path: " + path.toStdString());
        const QString key = name_key(path);
#ifdef _WIN32
        key_offsets_.push_back(static_cast<quint32>(keys_.size()));
        keys_.append(key.toUtf8());
#endif
        for (qsizetype at = key.indexOf(u'/'); at >= 0; at = key.indexOf(u'/', at + 1))
            folders_.insert(key.first(at), 0);
    }
#ifdef _WIN32
    key_offsets_.push_back(static_cast<quint32>(keys_.size()));
#endif
    by_key_.resize(entries_.size());
    std::iota(by_key_.begin(), by_key_.end(), 0);
    std::sort(by_key_.begin(), by_key_.end(),
              [this](quint32 a, quint32 b) { return key_of(a) < key_of(b); });
    for (std::size_t i = 0; i < by_key_.size(); ++i) {
        if (i > 0 && key_of(by_key_[i - 1]) == key_of(by_key_[i]))
            throw FileListError("a path listed twice: "
                                + path_bytes(entries_[by_key_[i]]).toByteArray().toStdString());
        if (folders_.contains(QString::fromUtf8(key_of(by_key_[i]))))
            throw FileListError("a path listed as a file and as a folder: "
                                + path_bytes(entries_[by_key_[i]]).toByteArray().toStdString());
    }
}

ListedFile FileList::at(qsizetype at) const
{
    const Entry &entry = entries_[static_cast<std::size_t>(at)];
    return {QString::fromUtf8(path_bytes(entry)), entry.size, entry.sha256};
}

std::optional<ListedFile> FileList::find(const QString &path) const
{
    const QByteArray key = name_key(path).toUtf8();
    const auto found = std::lower_bound(
        by_key_.cbegin(), by_key_.cend(), key,
        [this](quint32 entry, const QByteArray &wanted) { return key_of(entry) < wanted; });
    if (found == by_key_.cend() || key_of(*found) != key)
        return std::nullopt;
    return at(*found);
}

bool FileList::has_folder(const QString &path) const
{
    return folders_.contains(name_key(path));
}

namespace {

// One line of the written form, fed to `sink`.
template <typename Sink> void write_lines(const FileList &list, Sink &&sink)
{
    sink(HEADER);
    QByteArray line;
    for (qsizetype i = 0; i < list.size(); ++i) {
        const ListedFile file = list.at(i);
        line = file.sha256.hex() + ' ' + QByteArray::number(file.size) + ' ' + file.path.toUtf8()
               + '\n';
        sink(line);
    }
}

} // namespace

QByteArray file_list_text(const FileList &list)
{
    QByteArray text;
    text.reserve(list.paths_.size() + list.size() * 80 + HEADER.size());
    write_lines(list, [&](QByteArrayView line) { text += line; });
    return text;
}

Sha256Digest file_list_digest(const FileList &list)
{
    Sha256 hash;
    write_lines(list, [&](QByteArrayView line) { hash.update(line); });
    return hash.digest();
}

FileList parse_file_list(QByteArrayView text)
{
    if (!text.startsWith(HEADER))
        throw FileListError("not a file list");
    if (!text.endsWith('\n'))
        throw FileListError("the last line is cut off");
    FileList list;
    QString previous;
    for (qsizetype at = HEADER.size(); at < text.size();) {
        const qsizetype end = text.indexOf('\n', at);
        const QByteArrayView line = text.sliced(at, end - at);
        at = end + 1;
        const qsizetype size_at = line.indexOf(' ');
        const qsizetype path_at = size_at < 0 ? -1 : line.indexOf(' ', size_at + 1);
        const std::optional<Sha256Digest> digest =
            size_at == 64 ? Sha256Digest::from_hex(line.first(64)) : std::nullopt;
        if (!digest || path_at < 0)
            throw FileListError("a line is not a listed file");
        const QByteArrayView size_text = line.sliced(65, path_at - 65);
        const std::optional<qint64> size = parse_whole_number(QString::fromLatin1(size_text));
        if (!size)
            throw FileListError("a size is not a whole number");
        const QByteArrayView path_text = line.sliced(path_at + 1);
        QString path = QString::fromUtf8(path_text);
        // Anything but the one written form (another order, spare spaces, "007", invalid UTF-8)
        // could be read in two ways.
        if (QByteArray::number(*size) != size_text || path.toUtf8() != path_text
            || (list.size() > 0 && !(previous < path)))
            throw FileListError("the list is not in its one written form");
        list.append(path_text, *size, *digest);
        previous = std::move(path);
    }
    list.finish();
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
