#include "updater/install/install_version.h"

#include "updater/install/overlay_tree.h"
#include "updater/update_error.h"

namespace updater {
namespace {

using namespace Qt::Literals::StringLiterals;

QString system_message(const std::filesystem::filesystem_error &error)
{
    return QString::fromLocal8Bit(error.what());
}

// A file-system failure while version `version` goes in, `what` saying at which step.
UpdateError install_failure(const QString &what, int version,
                            const std::filesystem::filesystem_error &error,
                            const std::filesystem::path &install_root)
{
    return file_system_failure(FailureCode::InstallFailed,
                               what + QString::number(version) + u": "_s + system_message(error),
                               error, install_root);
}

// The tool that lists a directory's files and signs its publication packs none of the launcher's
// own records: a package of such a directory that brings one was made by other hands, and would
// overwrite what the launcher trusts (the list that decides removals, the newest publication
// seen). A plain directory's packages install as they always have; its version is recorded
// right after.
void refuse_launcher_records(const VersionFiles &files, const std::filesystem::path &install_root,
                             const InstallRecords *records)
{
    if (!files.list && !files.signed_publication)
        return;
    const QStringList record_paths =
        records ? records->record_paths(install_root)
                : InstallRecords::configured(install_root).record_paths(install_root);
    QStringList found;
    try {
        found = launcher_paths_in(files.unpacked, record_paths);
    } catch (const std::filesystem::filesystem_error &error) {
        throw install_failure(u"Falha ao ler os arquivos da versão "_s, files.version, error,
                              install_root);
    }
    if (!found.isEmpty())
        throw UpdateError(FailureCode::PackageCorrupted,
                          u"O pacote da versão "_s + QString::number(files.version)
                              + u" traz arquivos que só o launcher grava: "_s + found.join(u", "_s),
                          found.first());
}

} // namespace

KeptFiles install_version(const VersionFiles &files, const std::filesystem::path &install_root,
                          const std::optional<FileList> &previous, const InstallRecords *records)
{
    refuse_launcher_records(files, install_root, records);
    const QStringList protected_paths =
        records ? records->protected_paths(install_root) : QStringList();
    KeptFiles kept;
    try {
        if (files.installed_list && files.list)
            leave_unchanged(files.unpacked, install_root, *files.installed_list, *files.list);
        // What the new version has as a folder may be a file of the old one, or the reverse.
        _clear_conflicts(files.unpacked, install_root, previous ? &*previous : nullptr,
                         protected_paths, kept);
        _overlay_tree(files.unpacked, install_root);
        if (files.list && previous)
            _remove_dropped(install_root, *previous, *files.list, protected_paths, kept);
        if (records)
            flush_tree(install_root);
    } catch (const FileHeldError &) {
        throw; // the run names the file to the player
    } catch (const std::filesystem::filesystem_error &error) {
        throw install_failure(u"Falha ao copiar arquivos da versão "_s, files.version, error,
                              install_root);
    }
    if (!records)
        return kept;
    try {
        // The list goes first: until the version moves, it names a version that is not the
        // installed one and is not used.
        if (files.list)
            write_installed_list(records->installed_list_file, {files.version, *files.list});
        write_local_version(records->local_version_file, files.version);
    } catch (const std::filesystem::filesystem_error &error) {
        throw install_failure(u"Falha ao gravar a versão local "_s, files.version, error,
                              install_root);
    }
    return kept;
}

} // namespace updater
