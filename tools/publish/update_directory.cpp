#include "update_directory.h"

#include <stdexcept>

#include <QFile>

#include "app_paths.h"
#include "atomic_file.h"
#include "signing_key.h"
#include "updater/manifest.h"
#include "updater/update_error.h"
#include "updater/update_sources.h"

namespace publish {
namespace {

std::optional<QByteArray> read_optional(const std::filesystem::path &path)
{
    if (!std::filesystem::exists(path))
        return std::nullopt;
    QFile file(app_paths::to_qstring(path));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.string());
    return file.readAll();
}

QByteArray escaped(const QString &text)
{
    return text.toHtmlEscaped().toUtf8();
}

void write_signed(const std::filesystem::path &path, const QByteArray &bytes,
                  const std::optional<std::filesystem::path> &key_file)
{
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    if (key_file) {
        std::filesystem::path signature = path;
        signature += ".sig";
        std::filesystem::path signature_temporary = signature;
        signature_temporary += ".tmp";
        atomic_file::write_replacing(signature, signature_temporary,
                                     sign_detached(*key_file, bytes));
    }
    atomic_file::write_replacing(path, temporary, bytes);
}

} // namespace

UpdateIndex read_index(const std::filesystem::path &update_dir)
{
    UpdateIndex index;
    const std::optional<QByteArray> manifest = read_optional(update_dir / "Updates.xml");
    const std::optional<QByteArray> version = read_optional(update_dir / "version.txt");
    if (manifest) {
        try {
            index.entries =
                updater::parse_updates(updater::_decode_response(*manifest, std::nullopt));
        } catch (const updater::UpdateError &error) {
            throw std::runtime_error("Updates.xml cannot be used (" + error.code().toStdString()
                                     + "): " + error.technical_detail().toStdString());
        }
    }
    if (version) {
        index.latest = updater::parse_version_text(
            updater::trim_text(updater::_decode_response(*version, std::nullopt)));
    }
    return index;
}

QByteArray manifest_text(const QList<updater::UpdateEntry> &entries)
{
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<updates>\n";
    for (const updater::UpdateEntry &entry : entries) {
        xml += "  <update>\n    <version>" + QByteArray::number(entry.version) + "</version>\n"
               + "    <file>" + escaped(entry.filename) + "</file>\n";
        if (entry.sha256)
            xml += "    <sha256>" + escaped(*entry.sha256) + "</sha256>\n";
        xml += "  </update>\n";
    }
    return xml + "</updates>\n";
}

void write_index(const std::filesystem::path &update_dir,
                 const QList<updater::UpdateEntry> &entries, int latest,
                 const std::optional<std::filesystem::path> &key_file)
{
    write_signed(update_dir / "Updates.xml", manifest_text(entries), key_file);
    write_signed(update_dir / "version.txt", QByteArray::number(latest) + '\n', key_file);
}

} // namespace publish
