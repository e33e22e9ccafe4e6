#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

namespace publish {

// Where `push` puts an update directory, and the tool that carries the files there: a local
// folder and `[user@]host:path` through rsync (over ssh, or what RSYNC_RSH names), a remote of
// rclone (`remote:bucket/path`, or rclone's `:backend:path` form) through rclone. The transport
// is theirs; this only says what to carry in which order. Every local path reaches them absolute
// and after `--`, so that none is read as a host, a remote or an option.
class Destination {
public:
    enum class Kind { Folder, Rsync, Rclone };

    // Reads DESTINATION as the command line gives it. A `name:` prefix is a local folder when
    // a folder of that name is there, else an rclone remote when rclone knows a remote of that
    // name, else a host for rsync. Throws std::runtime_error for a destination that begins with
    // '-', which rsync and rclone would read as an option.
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

    // Copies `names` from `source` into the folder, keeping their times; each appears whole
    // under its name or not at all where the transport allows. `done` is told each name once it
    // is there. Throws std::runtime_error naming what failed.
    void copy(const std::filesystem::path &source, const QStringList &names,
              const std::function<void(const QString &name)> &done) const;

    // Of `names`, those whose copy in the folder is missing or differs from `source`'s in size
    // or, where the transport reads it remotely, in checksum.
    QStringList differing(const std::filesystem::path &source, const QStringList &names) const;

    // Replaces each of `names` (small files) from `source`, in this order, each by a rename
    // where the destination has one: all are staged first, so the renames follow each other as
    // closely as the transport allows.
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

    Kind kind_;
    QString text_;
    std::filesystem::path local_; // a local folder's, absolute
};

} // namespace publish
