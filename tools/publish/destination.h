#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include "updater/formats/sha256.h"

namespace publish {

// Where `push` puts an update directory, and the tool that carries the files there: a local
// folder and `[user@]host:path` through rsync (over ssh, or what RSYNC_RSH names), a remote of
// rclone (`remote:bucket/path`, or rclone's `:backend:path` form) through rclone. The transport
// is theirs; this only says what to carry in which order, and proves what lies there. Every local
// path reaches them absolute and after `--`, so that none is read as a host, a remote or an
// option. Their processes end with this one, however it ends.
class Destination {
public:
    enum class Kind { Folder, Rsync, Rclone };

    // Reads DESTINATION as the command line gives it. A `name:` prefix is a local folder when
    // a folder of that name is there, else an rclone remote when rclone knows a remote of that
    // name, else a host for rsync. Throws UsageError for a destination that begins with '-',
    // which rsync and rclone would read as an option.
    static Destination parse(const QString &text);

    Kind kind() const { return kind_; }
    // The destination as the operator wrote it, for messages.
    const QString &text() const { return text_; }

    // A file in the destination folder, as a listing shows it.
    struct Listed {
        QString name;
        qint64 size = 0;
        QDateTime modified; // UTC
    };

    // The plain files directly in the folder; none when it does not exist yet.
    QList<Listed> list() const;

    // Copies `names` from `source` into the folder, each sent whatever stands there under its
    // name (a file of the same size and time may hold other bytes), keeping their times; each
    // appears whole under its name or not at all where the transport allows. `moved` is told,
    // as the transport reports it, how many of them are done and how many bytes have gone.
    // Throws std::runtime_error naming what failed.
    void copy(const std::filesystem::path &source, const QStringList &names,
              const std::function<void(qint64 files, qint64 bytes)> &moved) const;

    // How a file's copy there was compared with what was published.
    enum class Proof {
        Sha256There,    // its SHA-256, computed there by the destination
        Sha256ReadBack, // its SHA-256, of its bytes read back here
        ChecksumThere,  // the transport's own checksum of it (rsync's, rclone's hash)
        ReadBack,       // its bytes read back whole and compared with the source's
        Size,           // its size alone: the destination keeps no checksum
    };
    // How firmly `prove` is to compare.
    enum class Strength {
        Usual,  // the destination's own checksum where it has one, else the size
        Sha256, // a SHA-256 of the copy there, read back where the destination computes none
        Whole,  // every byte read back
    };
    struct Proven {
        Proof proof = Proof::Size;
        bool matches = false;
    };
    // A file to prove: its name, and the SHA-256 that its copy in `source` has.
    struct Wanted {
        QString name;
        updater::Sha256Digest sha256;
    };

    // Compares each of `files`, whose size there is already known to be right, with `source`'s.
    // A file missing there does not match. Throws std::runtime_error when the transport fails.
    QHash<QString, Proven> prove(const std::filesystem::path &source, const QList<Wanted> &files,
                                 Strength strength) const;

    // Copies `names` as they lie in the folder into the local folder `target`, which exists.
    // Throws std::runtime_error naming what failed.
    void fetch(const QStringList &names, const std::filesystem::path &target) const;

    // Replaces each of `names` (small files) from `source`, in this order, each by a rename
    // where the destination has one, whatever stands there: all are staged first, so the renames
    // follow each other as closely as the transport allows.
    void replace_in_order(const std::filesystem::path &source, const QStringList &names) const;

    // Removes `names` from the folder.
    void remove(const QStringList &names) const;

private:
    Destination(Kind kind, QString text, std::filesystem::path local = {})
        : kind_(kind), text_(std::move(text)), local_(std::move(local))
    {
    }

    // The folder as rsync or rclone take it, ending in a slash for rsync.
    QString folder() const;
    // The hashes rclone's backend keeps for the folder; asked once.
    const QStringList &remote_hashes() const;
    // The SHA-256 of each of `names` there, read back here; the names it could not read are
    // left out.
    QHash<QString, updater::Sha256Digest> read_back_sha256(const QStringList &names) const;

    Kind kind_;
    QString text_;
    std::filesystem::path local_; // a local folder's, absolute
    mutable std::optional<QStringList> remote_hashes_;
};

// What the JSON document and the text call a proof.
QString proof_name(Destination::Proof proof);

} // namespace publish
