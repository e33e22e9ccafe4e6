#pragma once

#include <filesystem>
#include <utility>

#include <optional>

#include <QList>
#include <QString>
#include <QStringList>

#include "updater/formats/sha256.h"
#include "updater/formats/update_entry.h"

namespace publish::commands {

// What a file an entry names is to a launcher.
enum class NamedKind { Package, List, Patch, Snapshot };

// A file an entry names, with what the entry says it must be.
struct NamedFile {
    QString filename;
    NamedKind kind = NamedKind::Package;
    int version = 0;
    std::optional<updater::Sha256Digest> sha256 = std::nullopt;
    std::optional<qint64> size = std::nullopt;
};

// Every file the entries name besides the index files, each once, in the entries' order: what a
// launcher may fetch, so what must be served before an index naming it and stay while one does.
QList<NamedFile> named_files(const QList<updater::UpdateEntry> &entries);

// The kind's word in what the tool says: "package", "file list", "patch", "snapshot".
QString kind_name(NamedKind kind);

// Why nothing needs a file: no entry names it, or a run that was cut off left it.
enum class Leftover { Unlisted, Unfinished };

// The tool's own files in the folder that nothing needs: packages and lists no entry names,
// and the partial and temporary files of runs that were cut off. Only names this tool gives its
// files count; anything else in the folder is the operator's.
QList<std::pair<QString, Leftover>> leftovers(const std::filesystem::path &update_dir,
                                              const QList<updater::UpdateEntry> &entries);

// Of `names`, the plain files of a folder, those `leftovers` would give for it.
QList<std::pair<QString, Leftover>> leftovers_among(const QStringList &names,
                                                    const QList<updater::UpdateEntry> &entries);

// Removes what cut-off runs left (the partial and temporary files only) and says so. Only under
// the folder's lock: then nothing else is writing them.
void remove_unfinished(const std::filesystem::path &update_dir);

} // namespace publish::commands
