#pragma once

#include <functional>
#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include "updater/formats/sha256.h"

namespace updater {

// Binary deltas: a file's new bytes as a Zstandard frame that references its previous bytes (the
// base) as a prefix, with long-distance matching over a window that spans both.

// The most base and result together that a delta may span: the decoder's largest window on 64-bit
// systems. A file beyond it travels whole.
inline constexpr qint64 DELTA_LIMIT = qint64(1) << 31;

class PatchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The delta that turns `base` into `result`. Throws PatchError beyond DELTA_LIMIT.
QByteArray make_delta(QByteArrayView base, QByteArrayView result);

// Writes into `result` (exactly the result's length) what `delta` makes of `base`, in one pass:
// the decoder keeps no window of its own, so memory holds only what the caller maps. Throws
// PatchError for a delta that does not decode to exactly that length.
void apply_delta(QByteArrayView base, QByteArrayView delta, char *result, qint64 result_size);

// apply_delta with the delta read piece by piece: `read_delta` fills up to the given number of
// bytes and returns how many it gave, 0 at the end. After each piece `made` is told how many
// leading bytes of the result are final, so that a caller writing into a mapping can hash them
// and let their pages go. Memory then holds no more of the delta than one piece, and of base and
// result only what the caller keeps mapped.
void apply_delta_in_pieces(QByteArrayView base,
                           const std::function<qint64(char *, qint64)> &read_delta, char *result,
                           qint64 result_size, const std::function<void(qint64)> &made);

// One file of a patch package: a delta from the base it names, or the new file whole.
struct PatchedFile {
    QString path; // as packages name members
    bool delta = false;
    std::optional<Sha256Digest> base_sha256; // a delta's; none for a whole file
    qint64 base_size = 0;
    Sha256Digest result_sha256;
    qint64 result_size = 0;

    friend bool operator==(const PatchedFile &, const PatchedFile &) = default;
};

// What a patch package holds besides its members: the version it applies to and each file. Its
// text, the package's member PATCH_INDEX_MEMBER:
//
//   brennoch-patch 1
//   from <version>
//   delta <base sha256> <base size> <result sha256> <result size> <path>
//   whole - 0 <result sha256> <result size> <path>
struct PatchIndex {
    int from = 0;
    QList<PatchedFile> files;

    friend bool operator==(const PatchIndex &, const PatchIndex &) = default;
};

inline constexpr char PATCH_INDEX_MEMBER[] = ".launcher_patch";

QByteArray patch_index_text(const PatchIndex &index);
// Nothing when the text is not one patch_index_text() writes, or names a path twice.
std::optional<PatchIndex> parse_patch_index(QByteArrayView text);

} // namespace updater
