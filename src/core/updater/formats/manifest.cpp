#include "updater/formats/manifest.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <map>

#include <QHash>
#include <QXmlStreamReader>

#include "updater/formats/sha256.h"
#include "updater/update_error.h"

namespace updater {
namespace {

using namespace Qt::Literals::StringLiterals;

// Internal entities may multiply the text far beyond the document's size; a manifest never
// needs more text than this.
constexpr qsizetype TEXT_LIMIT_BASE = 1 << 20;
// The most characters Qt lets one entity reference expand to.
constexpr qsizetype ENTITY_EXPANSION_LIMIT = 4096;

// The child elements of an "update" entry that the launcher reads; any other is ignored.
enum class Field {
    None,
    Version,
    File,
    Sha256,
    Size,
    Files,
    FilesSha256,
    FilesSize,
    Changes,
    ChangesSha256,
    ChangesSize,
    Patch,
    PatchSha256,
    PatchSize,
    PatchFrom,
    Snapshot,
    SnapshotSha256,
    SnapshotSize,
    Count
};

constexpr std::array<std::pair<QStringView, Field>, 17> FIELD_NAMES = {{
    {u"version", Field::Version},
    {u"file", Field::File},
    {u"sha256", Field::Sha256},
    {u"size", Field::Size},
    {u"files", Field::Files},
    {u"files-sha256", Field::FilesSha256},
    {u"files-size", Field::FilesSize},
    {u"changes", Field::Changes},
    {u"changes-sha256", Field::ChangesSha256},
    {u"changes-size", Field::ChangesSize},
    {u"patch", Field::Patch},
    {u"patch-sha256", Field::PatchSha256},
    {u"patch-size", Field::PatchSize},
    {u"patch-from", Field::PatchFrom},
    {u"snapshot", Field::Snapshot},
    {u"snapshot-sha256", Field::SnapshotSha256},
    {u"snapshot-size", Field::SnapshotSize},
}};

// One entry's texts by field; only the first element of each name counts.
struct RawEntry {
    std::array<QString, static_cast<std::size_t>(Field::Count)> texts;
    std::array<bool, static_cast<std::size_t>(Field::Count)> seen{};

    const QString &operator[](Field field) const { return texts[static_cast<std::size_t>(field)]; }
};

struct Frame {
    qsizetype entry = -1; // the entry this element opens, if it is an "update" element
    Field field = Field::None;
    qsizetype field_entry = -1;
    bool capturing = false;
};

QString *field_text(RawEntry &entry, Field field)
{
    return &entry.texts[static_cast<std::size_t>(field)];
}

bool claim_field(RawEntry &entry, Field field)
{
    bool &seen = entry.seen[static_cast<std::size_t>(field)];
    if (seen)
        return false;
    seen = true;
    return true;
}

Field field_of(QStringView name)
{
    for (const auto &[text, field] : FIELD_NAMES) {
        if (name == text)
            return field;
    }
    return Field::None;
}

// What a failure of the index names as its file.
const QString INDEX_NAME = QStringLiteral("Updates.xml");

[[noreturn]] void malformed(const QString &message)
{
    throw UpdateError(FailureCode::ManifestInvalid, u"Updates.xml malformado: "_s + message,
                      INDEX_NAME);
}

// How much text each declared general entity expands to, references inside it included; a
// cycle or anything beyond Qt's own limit counts as that limit.
QHash<QString, qsizetype> expansion_sizes(const QXmlStreamEntityDeclarations &declarations)
{
    QHash<QString, QString> values;
    for (const QXmlStreamEntityDeclaration &declaration : declarations)
        values.insert(declaration.name().toString(), declaration.value().toString());
    QHash<QString, qsizetype> sizes;
    std::function<qsizetype(const QString &, int)> size_of = [&](const QString &name, int depth) {
        if (const auto known = sizes.constFind(name); known != sizes.constEnd())
            return *known;
        const QString value = values.value(name);
        qsizetype size = 0;
        for (qsizetype at = 0; at < value.size() && size < ENTITY_EXPANSION_LIMIT; ++at) {
            const qsizetype end = value.at(at) == u'&' ? value.indexOf(u';', at) : -1;
            const QString inner = end > at ? value.mid(at + 1, end - at - 1) : QString();
            if (values.contains(inner)) {
                size += depth < 32 ? size_of(inner, depth + 1) : ENTITY_EXPANSION_LIMIT;
                at = end;
            } else {
                ++size;
            }
        }
        size = std::min(size, ENTITY_EXPANSION_LIMIT);
        sizes.insert(name, size);
        return size;
    };
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        size_of(it.key(), 0);
    return sizes;
}

// Qt gathers a run of expanded text into one token before it can be counted, so the worst case
// is judged when the document type has been read: every reference to a declared entity in the
// rest of the document at its full expansion. Other references ("&amp;") cost nothing extra.
void check_entity_expansion(const QXmlStreamEntityDeclarations &declarations, QStringView rest,
                            qsizetype text_limit)
{
    if (declarations.isEmpty())
        return;
    const QHash<QString, qsizetype> sizes = expansion_sizes(declarations);
    // One pass: a name cannot hold '&', so only the last '&' before a ';' can start a reference,
    // and each character is looked at once however many '&' the text holds.
    qsizetype total = 0;
    qsizetype reference = -1;
    for (qsizetype at = 0; at < rest.size(); ++at) {
        const QChar c = rest.at(at);
        if (c == u'&') {
            reference = at;
        } else if (c == u';' && reference >= 0) {
            total += sizes.value(rest.sliced(reference + 1, at - reference - 1).toString(), 0);
            reference = -1;
            if (total > text_limit)
                malformed(u"too many entity references for the declared entities"_s);
        }
    }
}

QList<RawEntry> read_entries(const QString &text)
{
    const qsizetype text_limit = TEXT_LIMIT_BASE + 4 * text.size();
    QXmlStreamReader reader(text);
    reader.setNamespaceProcessing(true);
    reader.setEntityExpansionLimit(static_cast<int>(ENTITY_EXPANSION_LIMIT));
    QList<RawEntry> entries;
    QList<Frame> stack;
    qsizetype text_seen = 0;

    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            Frame frame;
            if (!stack.isEmpty()) {
                Frame &parent = stack.last();
                parent.capturing = false; // only the text before the first nested element
                const bool plain = reader.namespaceUri().isEmpty();
                if (plain && parent.entry >= 0) {
                    const Field field = field_of(reader.name());
                    if (field != Field::None && claim_field(entries[parent.entry], field)) {
                        frame.field = field;
                        frame.field_entry = parent.entry;
                        frame.capturing = true;
                    }
                }
                if (plain && reader.name() == u"update") {
                    frame.entry = entries.size();
                    entries.append(RawEntry());
                }
            }
            stack.append(frame);
            break;
        }
        case QXmlStreamReader::EndElement:
            stack.removeLast();
            break;
        case QXmlStreamReader::DTD:
            check_entity_expansion(reader.entityDeclarations(),
                                   QStringView(text).sliced(reader.characterOffset()), text_limit);
            break;
        case QXmlStreamReader::Characters:
            text_seen += reader.text().size();
            if (text_seen > text_limit)
                malformed(u"entity expansion exceeds the size limit"_s);
            if (!stack.isEmpty() && stack.last().capturing) {
                const Frame &frame = stack.last();
                field_text(entries[frame.field_entry], frame.field)->append(reader.text());
            }
            break;
        default:
            // Comments and processing instructions drop out, joining the text around them;
            // an entity that cannot be resolved from inside the document stays empty.
            break;
        }
    }
    if (reader.hasError()) {
        malformed(QStringLiteral("%1 (line %2, column %3)")
                      .arg(reader.errorString())
                      .arg(reader.lineNumber())
                      .arg(reader.columnNumber()));
    }
    return entries;
}

// The last path component, with backslashes as separators; "." components and trailing
// separators do not count.
QString package_file_name(const QString &file_text)
{
    QString path = file_text;
    path.replace(u'\\', u'/');
    const QStringList components = path.split(u'/', Qt::SkipEmptyParts);
    QString name;
    for (auto it = components.crbegin(); it != components.crend(); ++it) {
        if (*it != u".") {
            name = *it;
            break;
        }
    }
#ifdef Q_OS_WIN
    if (components.size() == 1 && name.size() >= 2 && name.at(1) == u':' && name.at(0).isLetter())
        name = name.mid(2);
#endif
    return name;
}

// A digest as the index writes it, in either letter case.
std::optional<Sha256Digest> index_digest(const QString &text)
{
    return Sha256Digest::from_hex(text.toLower().toLatin1());
}

// A file beside the package as the entry names it in three fields: a bare name with its digest
// and size. Nothing when the name is missing or any of the three is in another form.
std::optional<FileListReference> well_formed_side_file(const RawEntry &raw, Field name_field,
                                                       Field digest_field, Field size_field)
{
    const QString name = trim_text(raw[name_field]);
    const std::optional<Sha256Digest> digest = index_digest(trim_text(raw[digest_field]));
    const std::optional<qint64> size = parse_whole_number(raw[size_field]);
    const bool bare = !name.isEmpty() && !name.contains(u'/') && !name.contains(u'\\')
                      && name != u"." && name != u".." && !name.contains(u':');
    if (!bare || !digest || !size)
        return std::nullopt;
    return FileListReference{name, *digest, *size};
}

// A file beside the package that the entry names in three fields, all three or none.
std::optional<FileListReference> side_file(const RawEntry &raw, Field name_field,
                                           Field digest_field, Field size_field,
                                           const QString &package, const QString &what)
{
    if (trim_text(raw[name_field]).isEmpty())
        return std::nullopt;
    const std::optional<FileListReference> file =
        well_formed_side_file(raw, name_field, digest_field, size_field);
    if (!file) {
        throw UpdateError(FailureCode::ManifestInvalid,
                          u"Updates.xml possui "_s + what + u" inválida para "_s + package,
                          INDEX_NAME);
    }
    return file;
}

// Whether the index is a plain directory's: read as one, its entries keep only their version,
// file and digest.
bool is_plain(const QList<RawEntry> &entries, IndexReading reading)
{
    return reading == IndexReading::PlainUnlessListed
           && std::none_of(entries.cbegin(), entries.cend(), [](const RawEntry &raw) {
                  return well_formed_side_file(raw, Field::Files, Field::FilesSha256,
                                               Field::FilesSize)
                      .has_value();
              });
}

// Leaves what every index has carried from the first: the version, the file and the digest.
void drop_extensions(RawEntry &raw)
{
    for (std::size_t field = 0; field < raw.texts.size(); ++field) {
        const auto kind = static_cast<Field>(field);
        if (kind != Field::Version && kind != Field::File && kind != Field::Sha256)
            raw.texts[field].clear();
    }
}

// The version's patch package: a ZIP beside the package and the version it applies to.
std::optional<PatchReference> patch_reference(const RawEntry &raw, const QString &package,
                                              int version)
{
    const std::optional<FileListReference> file = side_file(
        raw, Field::Patch, Field::PatchSha256, Field::PatchSize, package, u"uma correção"_s);
    if (!file)
        return std::nullopt;
    const std::optional<int> from = parse_version_text(raw[Field::PatchFrom]);
    if (!file->filename.toLower().endsWith(".zip"_L1) || !from || *from >= version) {
        throw UpdateError(FailureCode::ManifestInvalid,
                          u"Updates.xml possui uma correção inválida para "_s + package,
                          INDEX_NAME);
    }
    return PatchReference{file->filename, file->sha256, file->size, *from};
}

// The version's snapshot: a ZIP beside the package with the version's whole tree.
std::optional<FileListReference> snapshot_reference(const RawEntry &raw, const QString &package)
{
    const std::optional<FileListReference> file =
        side_file(raw, Field::Snapshot, Field::SnapshotSha256, Field::SnapshotSize, package,
                  u"um instantâneo"_s);
    if (file && !file->filename.toLower().endsWith(".zip"_L1)) {
        throw UpdateError(FailureCode::ManifestInvalid,
                          u"Updates.xml possui um instantâneo inválido para "_s + package,
                          INDEX_NAME);
    }
    return file;
}

} // namespace

QString trim_text(QStringView text)
{
    return text.trimmed().toString();
}

std::optional<int> parse_version_text(QStringView text)
{
    const std::optional<qint64> value = parse_whole_number(text);
    if (!value || *value > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*value);
}

std::optional<qint64> parse_whole_number(QStringView text)
{
    const QStringView digits = text.trimmed();
    if (digits.isEmpty())
        return std::nullopt;
    qint64 value = 0;
    for (const QChar c : digits) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c.unicode() - u'0';
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

QList<UpdateEntry> parse_updates(const QString &xml_text, IndexReading reading)
{
    qsizetype start = 0;
    while (start < xml_text.size() && xml_text.at(start) == QChar(0xFEFF))
        ++start;
    const QString text = trim_text(QStringView(xml_text).sliced(start));
    if (text.isEmpty())
        throw UpdateError(FailureCode::ManifestUnavailable,
                          u"Updates.xml foi retornado vazio pelo servidor."_s, INDEX_NAME);

    QList<RawEntry> raws = read_entries(text);
    if (is_plain(raws, reading)) {
        for (RawEntry &raw : raws)
            drop_extensions(raw);
    }
    std::map<int, UpdateEntry> by_version;
    for (const RawEntry &raw : std::as_const(raws)) {
        const QString version_text = trim_text(raw[Field::Version]);
        const QString file_text = trim_text(raw[Field::File]);
        const QString digest_text = trim_text(raw[Field::Sha256]);
        const std::optional<Sha256Digest> digest = index_digest(digest_text);
        const std::optional<int> version = parse_version_text(version_text);
        if (!version || file_text.isEmpty()) {
            throw UpdateError(FailureCode::ManifestInvalid,
                              u"Updates.xml possui uma entrada sem version/file válido."_s,
                              INDEX_NAME);
        }
        const QString name = package_file_name(file_text);
        if (!name.toLower().endsWith(".zip"_L1))
            throw UpdateError(FailureCode::ManifestInvalid,
                              u"Pacote não permitido no XML: "_s + file_text, INDEX_NAME);
        // Written by the publishing tool only; a size that is there must be one.
        std::optional<qint64> size;
        if (!trim_text(raw[Field::Size]).isEmpty()) {
            size = parse_whole_number(raw[Field::Size]);
            if (!size)
                throw UpdateError(FailureCode::ManifestInvalid,
                                  u"Updates.xml possui um tamanho inválido para "_s + name,
                                  INDEX_NAME);
        }
        by_version[*version] = UpdateEntry{
            .version = *version,
            .filename = name,
            .sha256 = digest,
            .sha256_spelling = digest && digest->text() == digest_text ? QString() : digest_text,
            .size = size,
            .files = side_file(raw, Field::Files, Field::FilesSha256, Field::FilesSize, name,
                               u"uma lista de arquivos"_s),
            .changes = side_file(raw, Field::Changes, Field::ChangesSha256, Field::ChangesSize,
                                 name, u"uma lista de mudanças"_s),
            .patch = patch_reference(raw, name, *version),
            .snapshot = snapshot_reference(raw, name)};
    }
    if (by_version.empty()) {
        throw UpdateError(FailureCode::ManifestUnavailable,
                          u"Nenhuma atualização foi encontrada no Updates.xml."_s, INDEX_NAME);
    }
    QList<UpdateEntry> entries;
    for (const auto &[version, entry] : by_version)
        entries.append(entry);
    return entries;
}

} // namespace updater
