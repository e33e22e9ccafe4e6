#pragma once

#include <filesystem>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include "updater/formats/update_entry.h"

namespace publish {

// What a launcher reads from an update directory.
struct UpdateIndex {
    QList<updater::UpdateEntry> entries; // ascending, as a launcher parses them
    std::optional<int> latest;           // "version.txt" as a launcher reads it
};

// The bytes of a file of the directory; none when it is missing or cannot be read.
std::optional<QByteArray> read_file(const std::filesystem::path &path);

// Reads "Updates.xml" and "version.txt" with the launcher's own rules. A directory without
// "Updates.xml" has no entries. Throws std::runtime_error with a readable message.
UpdateIndex read_index(const std::filesystem::path &update_dir);

// "Updates.xml" for `entries`, in the form a launcher reads.
QByteArray manifest_text(const QList<updater::UpdateEntry> &entries);

// How long a signed publication stays valid unless the operator says otherwise: a statement
// that never runs out could be replayed for ever to a player who never saw a newer one.
inline constexpr int DEFAULT_EXPIRY_DAYS = 30;
// A publication that runs out within this many days is due for renewal: `check` warns.
inline constexpr int RENEWAL_MARGIN_DAYS = 7;

// How a signed publication is made: the key, how many days it stays valid (none: for ever),
// and whether a serial that runs ahead of this machine's clock may be carried on.
struct Signing {
    std::filesystem::path key_file;
    std::optional<int> expires_in_days = DEFAULT_EXPIRY_DAYS;
    bool continue_serial = false;
};

// Settles `signing` against the folder's current statement: the key must be the one that signed
// it, unless `new_key` makes the rotation explicit; without `expiry_given`, the current period of
// validity is kept. Refuses a key file inside the update directory, which is served to everyone,
// and warns when others may read it. Throws std::runtime_error.
void settle_signing(const std::filesystem::path &update_dir, Signing &signing, bool expiry_given,
                    bool new_key);

// `entries` with every missing size filled in from its package, which must still match its
// digest. Throws std::runtime_error.
QList<updater::UpdateEntry> with_sizes(const std::filesystem::path &update_dir,
                                       QList<updater::UpdateEntry> entries);

// What a write of the index files wrote: their names in the order written, and the serial of
// the statement it signed, if it signed one.
struct IndexWritten {
    QStringList files;
    std::optional<qint64> serial;
};

// Writes the two index files, each by an atomic rename: the manifest first, so a reader never
// sees a latest version that the manifest lacks; with `signing`, the publication statement that
// binds them last.
IndexWritten write_index(const std::filesystem::path &update_dir,
                         const QList<updater::UpdateEntry> &entries, int latest,
                         const std::optional<Signing> &signing);

// The serial of the next publication: above every earlier one and never below the clock. Refuses
// to carry on a serial that lies ahead of this machine's clock (unless `signing.continue_serial`,
// then only as far as launchers accept) or near the end of its range, saying how to recover.
// Throws std::runtime_error.
qint64 next_serial(const std::filesystem::path &update_dir, const Signing &signing);

// Whether the folder's statement covers its index files as they are now: false after a publish
// that was cut off between the index and the statement.
bool publication_covers_index(const std::filesystem::path &update_dir);

// Writes a new signed publication statement over the index files as they are now, with the
// next serial, and returns that serial. Throws std::runtime_error.
qint64 write_publication(const std::filesystem::path &update_dir, const Signing &signing);

} // namespace publish
