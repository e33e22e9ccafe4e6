#include "updater/formats/change_list.h"

#include <algorithm>
#include <array>

#include <QHash>

#include <zstd.h>

#include "updater/formats/manifest.h"

namespace updater {
namespace {

constexpr QByteArrayView HEADER = "brennoch-changes 1\n";
// Lists compress to about half (the digests are random); beyond this level they take longer to
// pack without getting smaller.
constexpr int COMPRESSION_LEVEL = 9;

enum class Kind { Added, Replaced, Removed };

constexpr std::array<QByteArrayView, 3> KIND_WORDS = {"add", "replace", "remove"};

QByteArray file_line(QByteArrayView word, const ListedFile &file)
{
    return word.toByteArray() + ' ' + file.sha256.hex() + ' ' + QByteArray::number(file.size) + ' '
           + file.path.toUtf8() + '\n';
}

bool by_path(const ListedFile &a, const ListedFile &b)
{
    return a.path < b.path;
}

template <typename Changes> auto &files_of(Changes &changes, Kind kind)
{
    return kind == Kind::Added      ? changes.added
           : kind == Kind::Replaced ? changes.replaced
                                    : changes.removed;
}

std::optional<Sha256Digest> digest_line(QByteArrayView line, QByteArrayView word)
{
    if (!line.startsWith(word) || line.size() != word.size() + 1 + 64 || line[word.size()] != ' ')
        return std::nullopt;
    return Sha256Digest::from_hex(line.sliced(word.size() + 1));
}

} // namespace

ChangeList changes_between(const FileList &base, const FileList &result)
{
    ChangeList changes{.from = file_list_digest(base),
                       .to = file_list_digest(result),
                       .added = {},
                       .replaced = {},
                       .removed = {}};
    // Both lists are in path order: one walk side by side.
    const FileList::Files old_files = base.files();
    const FileList::Files new_files = result.files();
    qsizetype o = 0;
    qsizetype n = 0;
    while (o < old_files.size() || n < new_files.size()) {
        if (n == new_files.size()
            || (o < old_files.size() && old_files[o].path < new_files[n].path)) {
            changes.removed.append(old_files[o++]);
        } else if (o == old_files.size() || new_files[n].path < old_files[o].path) {
            changes.added.append(new_files[n++]);
        } else {
            if (old_files[o] != new_files[n])
                changes.replaced.append(new_files[n]);
            ++o;
            ++n;
        }
    }
    return changes;
}

FileList apply_changes(const FileList &base, const ChangeList &changes)
{
    if (file_list_digest(base) != changes.from)
        throw ChangeListError("the changes start from another list");
    QHash<QString, std::pair<Kind, const ListedFile *>> changed;
    for (const Kind kind : {Kind::Added, Kind::Replaced, Kind::Removed}) {
        for (const ListedFile &file : files_of(changes, kind)) {
            if (changed.contains(file.path))
                throw ChangeListError("a path changed twice: " + file.path.toStdString());
            changed.insert(file.path, {kind, &file});
        }
    }
    QList<ListedFile> files;
    files.reserve(base.files().size() + changes.added.size());
    qsizetype met = 0;
    for (const ListedFile &file : base.files()) {
        const auto at = changed.constFind(file.path);
        if (at == changed.constEnd()) {
            files.append(file);
            continue;
        }
        const auto &[kind, change] = *at;
        if (kind == Kind::Added)
            throw ChangeListError("an added file is already listed: " + file.path.toStdString());
        if (kind == Kind::Removed && *change != file)
            throw ChangeListError("a removed file is not the listed one: "
                                  + file.path.toStdString());
        if (kind == Kind::Replaced)
            files.append(*change);
        ++met;
    }
    if (met != changes.replaced.size() + changes.removed.size())
        throw ChangeListError("the changes replace or remove a file the list lacks");
    files.append(changes.added);
    std::optional<FileList> result;
    try {
        result.emplace(std::move(files));
    } catch (const FileListError &error) {
        throw ChangeListError(error.what());
    }
    if (file_list_digest(*result) != changes.to)
        throw ChangeListError("the changes do not make the list they end at");
    return *result;
}

QByteArray change_list_text(const ChangeList &changes)
{
    QByteArray text = HEADER.toByteArray();
    text += "from " + changes.from.hex() + "\nto " + changes.to.hex() + '\n';
    for (const Kind kind : {Kind::Added, Kind::Replaced, Kind::Removed}) {
        QList<ListedFile> files = files_of(changes, kind);
        std::sort(files.begin(), files.end(), by_path);
        for (const ListedFile &file : files)
            text += file_line(KIND_WORDS[static_cast<std::size_t>(kind)], file);
    }
    return text;
}

ChangeList parse_change_list(QByteArrayView text)
{
    if (!text.startsWith(HEADER))
        throw ChangeListError("not a change list");
    if (!text.endsWith('\n'))
        throw ChangeListError("the last line is cut off");
    const QList<QByteArray> lines = text.sliced(HEADER.size()).toByteArray().split('\n');
    if (lines.size() < 3)
        throw ChangeListError("the digests of the lists are missing");
    const std::optional<Sha256Digest> from = digest_line(lines[0], "from");
    const std::optional<Sha256Digest> to = digest_line(lines[1], "to");
    if (!from || !to)
        throw ChangeListError("the digests of the lists are not in their form");
    ChangeList changes{.from = *from, .to = *to, .added = {}, .replaced = {}, .removed = {}};
    QHash<QString, int> seen;
    for (qsizetype i = 2; i + 1 < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        const qsizetype word_end = line.indexOf(' ');
        const auto word = std::find(KIND_WORDS.cbegin(), KIND_WORDS.cend(),
                                    QByteArrayView(line).first(std::max<qsizetype>(word_end, 0)));
        if (word_end < 0 || word == KIND_WORDS.cend())
            throw ChangeListError("a line is not a changed file");
        const QByteArray rest = line.sliced(word_end + 1);
        const qsizetype path_at = rest.indexOf(' ', 65);
        const std::optional<Sha256Digest> digest = rest.size() > 65 && rest[64] == ' '
                                                       ? Sha256Digest::from_hex(rest.first(64))
                                                       : std::nullopt;
        const std::optional<qint64> size =
            path_at < 0 ? std::nullopt
                        : parse_whole_number(QString::fromLatin1(rest.sliced(65, path_at - 65)));
        if (!digest || !size)
            throw ChangeListError("a line is not a changed file");
        const QString path = QString::fromUtf8(rest.sliced(path_at + 1));
        if (!is_safe_path(path))
            throw ChangeListError("an unsafe path: " + path.toStdString());
        if (seen.contains(path))
            throw ChangeListError("a path changed twice: " + path.toStdString());
        seen.insert(path, 0);
        files_of(changes, static_cast<Kind>(word - KIND_WORDS.cbegin()))
            .append({path, *size, *digest});
    }
    // Anything but the one written form (another order, spare spaces, "007", invalid UTF-8)
    // could be read in two ways.
    if (change_list_text(changes) != text)
        throw ChangeListError("the change list is not in its one written form");
    return changes;
}

QByteArray compressed_change_list(const ChangeList &changes)
{
    const QByteArray text = change_list_text(changes);
    QByteArray packed(static_cast<qsizetype>(ZSTD_compressBound(static_cast<size_t>(text.size()))),
                      Qt::Uninitialized);
    const size_t written =
        ZSTD_compress(packed.data(), static_cast<size_t>(packed.size()), text.constData(),
                      static_cast<size_t>(text.size()), COMPRESSION_LEVEL);
    if (ZSTD_isError(written))
        throw ChangeListError(std::string("compressing: ") + ZSTD_getErrorName(written));
    packed.truncate(static_cast<qsizetype>(written));
    return packed;
}

ChangeList read_compressed_change_list(QByteArrayView bytes, qint64 limit)
{
    // One frame exactly, which states what it unpacks to: nothing is allocated on the word of
    // data that does not bound itself.
    const size_t frame =
        ZSTD_findFrameCompressedSize(bytes.data(), static_cast<size_t>(bytes.size()));
    if (ZSTD_isError(frame) || frame != static_cast<size_t>(bytes.size()))
        throw ChangeListError("not one Zstandard frame");
    const unsigned long long stated =
        ZSTD_getFrameContentSize(bytes.data(), static_cast<size_t>(bytes.size()));
    if (stated == ZSTD_CONTENTSIZE_UNKNOWN || stated == ZSTD_CONTENTSIZE_ERROR
        || stated > static_cast<unsigned long long>(limit))
        throw ChangeListError("the change list does not state a length within its bound");
    QByteArray text(static_cast<qsizetype>(stated), Qt::Uninitialized);
    const size_t made = ZSTD_decompress(text.data(), static_cast<size_t>(text.size()), bytes.data(),
                                        static_cast<size_t>(bytes.size()));
    if (ZSTD_isError(made) || made != stated)
        throw ChangeListError("the change list cannot be decompressed");
    return parse_change_list(text);
}

} // namespace updater
