#include "updater/install/install_records.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include <QByteArray>
#include <QFile>

#include "fs/atomic_file.h"
#include "fs/path_text.h"
#include "fs/tree_walk.h"
#include "launcher_config.h"

namespace updater {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there are not one.
qsizetype utf8_sequence_length(const QByteArray &bytes, qsizetype i)
{
    const auto lead = static_cast<unsigned char>(bytes[i]);
    qsizetype length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (i + length > bytes.size())
        return 0;
    for (qsizetype k = 1; k < length; ++k) {
        const auto c = static_cast<unsigned char>(bytes[i + k]);
        if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF))
            return 0;
    }
    return length;
}

// What launchers before the key line read of the publication record.
constexpr qint64 OLDER_READERS_SERIAL_BYTES = 64;

// More than a record ever holds.
constexpr qint64 PUBLICATION_RECORD_LIMIT = 512;
// Appends `path` relative to `install_root`, as lists name files, when it lies below it.
void append_below(QStringList &paths, const std::filesystem::path &path,
                  const std::filesystem::path &install_root)
{
    const std::filesystem::path relative =
        path.lexically_normal().lexically_relative(install_root.lexically_normal());
    if (!relative.empty() && relative != "." && *relative.begin() != "..")
        paths.append(fs::to_qstring(relative.generic_u16string()));
}

} // namespace

InstallRecords::InstallRecords(std::filesystem::path local_version_file_,
                               std::vector<std::filesystem::path> launcher_files_)
    : local_version_file(std::move(local_version_file_)),
      installed_list_file(local_version_file.parent_path() / "update.files"),
      publication_record(local_version_file.parent_path() / "publication.ini"),
      last_run_file(local_version_file.parent_path() / "last-update.txt"),
      launcher_files(std::move(launcher_files_))
{
}

std::vector<std::filesystem::path> InstallRecords::files() const
{
    return {local_version_file, publication_record, installed_list_file, last_run_file};
}

InstallRecords InstallRecords::configured(const std::filesystem::path &install_root)
{
    return InstallRecords(install_root
                          / configured_below_install_root(launcher_config::LOCAL_VERSION_FILE));
}

QStringList InstallRecords::record_paths(const std::filesystem::path &install_root) const
{
    QStringList paths;
    for (const std::filesystem::path &record : files()) {
        append_below(paths, record, install_root);
        append_below(paths, fs::temporary_sibling(record), install_root);
    }
    return paths;
}

QStringList InstallRecords::protected_paths(const std::filesystem::path &install_root) const
{
    QStringList paths = record_paths(install_root);
    for (const std::filesystem::path &file : launcher_files)
        append_below(paths, file, install_root);
    return paths;
}

std::filesystem::path configured_below_install_root(const QString &path)
{
    const std::filesystem::path folder = "launcher"; // any name stands for the launcher's folder
    return (folder / fs::to_path(path))
        .lexically_normal()
        .lexically_relative((folder / fs::to_path(launcher_config::EXTRACT_TO)).lexically_normal());
}

bool is_launcher_path(const QString &relative, const QStringList &paths,
                      Qt::CaseSensitivity name_case)
{
    const QStringList parts = relative.split(u'/');
    if (std::any_of(parts.cbegin(), parts.cend(), [&](const QString &part) {
            return part.startsWith(QStringView(OWN_NAME_PREFIX), name_case);
        }))
        return true;
    return std::any_of(paths.cbegin(), paths.cend(),
                       [&](const QString &path) { return path.compare(relative, name_case) == 0; });
}

QStringList launcher_paths_in(const std::filesystem::path &tree, const QStringList &paths,
                              Qt::CaseSensitivity name_case)
{
    QStringList found;
    fs::visit_tree(tree, [&](const fs::TreeEntry &entry) {
        const QString relative = fs::to_qstring(entry.relative.generic_u16string());
        // Each folder comes before what it holds.
        if (!found.isEmpty() && relative.startsWith(found.last() + u'/', name_case))
            return;
        if (is_launcher_path(relative, paths, name_case))
            found.append(relative);
    });
    found.sort(name_case);
    return found;
}

int read_local_version(const std::filesystem::path &path)
{
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found)
        return 0;
    QFile file(fs::to_qstring(path));
    if (error || std::filesystem::is_directory(status) || !file.open(QIODevice::ReadOnly)) {
        throw std::filesystem::filesystem_error(
            "cannot read the local version file", path,
            error ? error : std::make_error_code(std::errc::permission_denied));
    }
    const QByteArray bytes = file.readAll();
    // Invalid bytes are dropped, so digits on both sides of one join up.
    qint64 value = 0;
    bool in_digits = false;
    for (qsizetype i = 0; i < bytes.size();) {
        const qsizetype length = utf8_sequence_length(bytes, i);
        if (length == 0) {
            ++i;
            continue;
        }
        const char c = bytes[i];
        i += length;
        if (length == 1 && c >= '0' && c <= '9') {
            in_digits = true;
            value = value * 10 + (c - '0');
            if (value > std::numeric_limits<int>::max())
                return 0;
        } else if (in_digits) {
            break;
        }
    }
    return static_cast<int>(value);
}

void write_local_version(const std::filesystem::path &path, int version)
{
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
#ifdef Q_OS_WIN
    const QByteArray text = QByteArray::number(version) + "\r\n";
#else
    const QByteArray text = QByteArray::number(version) + "\n";
#endif
    fs::write_replacing(path, text);
}

std::optional<InstalledList> read_installed_list(const std::filesystem::path &path)
{
    QFile file(fs::to_qstring(path));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return parse_installed_list(file.readAll());
}

void write_installed_list(const std::filesystem::path &path, const InstalledList &installed)
{
    std::filesystem::create_directories(path.parent_path());
    fs::write_replacing(path, installed_list_text(installed));
}

std::optional<PublicationRecord> read_publication_record(const std::filesystem::path &record)
{
    QFile file(fs::to_qstring(record));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QList<QByteArray> lines = file.read(PUBLICATION_RECORD_LIMIT).trimmed().split('\n');
    const QByteArray serial_line = lines.first().trimmed();
    if (!serial_line.startsWith("serial="))
        return std::nullopt;
    bool ok = false;
    PublicationRecord seen;
    seen.serial = serial_line.sliced(7).toLongLong(&ok);
    if (!ok || seen.serial < 0)
        return std::nullopt;
    if (lines.size() > 1 && lines[1].trimmed().startsWith("key=")) {
        const auto key = QByteArray::fromBase64Encoding(lines[1].trimmed().sliced(4),
                                                        QByteArray::AbortOnBase64DecodingErrors);
        if (key)
            seen.key = key.decoded;
    }
    return seen;
}

void write_publication_record(const std::filesystem::path &record, const PublicationRecord &seen)
{
    std::filesystem::create_directories(record.parent_path());
    QByteArray text = "serial=" + QByteArray::number(seen.serial);
    // Older launchers read the serial from the first 64 bytes, trimmed, and take nothing after
    // the number: the key's line starts beyond them.
    if (!seen.key.isEmpty())
        text = text.leftJustified(OLDER_READERS_SERIAL_BYTES - 1, ' ')
               + "\nkey=" + seen.key.toBase64();
    text += '\n';
    fs::write_replacing(record, text);
}

void write_last_run(const std::filesystem::path &record, const QStringList &lines)
{
    std::filesystem::create_directories(record.parent_path());
    QByteArray text;
    for (QString line : lines) {
        // A name an unsigned index gave may hold a line break: it must not add a line of its own
        // that support would read as the record's.
        for (QChar &c : line) {
            const QChar::Category category = c.category();
            if (category == QChar::Other_Control || category == QChar::Separator_Line
                || category == QChar::Separator_Paragraph)
                c = u'?';
        }
        text += line.toUtf8() + '\n';
    }
    fs::write_replacing(record, text);
}

} // namespace updater
