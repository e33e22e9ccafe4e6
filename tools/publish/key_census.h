#pragma once

#include <filesystem>
#include <optional>

#include <QByteArrayView>
#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

namespace publish {

// How many players trust each signing key, counted from the web server's access logs: every
// request of a keyed launcher names the keys it trusts (updater::LAUNCHER_KEYS_HEADER), and the
// log format the operator's guide gives appends that header to nginx's combined format:
//
//   $remote_addr - $remote_user [$time_local] "$request" $status $body_bytes_sent
//   "$http_referer" "$http_user_agent" "$http_x_launcher_keys"
//
// A player is an address on a day (the server's day of the request): a launcher asks for a few
// files per run, and a player starts it about once a day, so a rough count but a fair share.
class KeyCensus {
public:
    // Counts the lines of `log`, plain or compressed with gzip (as log rotation leaves it).
    // Throws std::runtime_error when it cannot be read.
    void read_log(const std::filesystem::path &log);
    // Counts one line. Only a launcher's requests count; a line that is not in the format above
    // counts as unreadable.
    void read_line(QByteArrayView line);

    // The key ids named, in rotation order (as the launchers name them).
    const QStringList &key_ids() const { return order_; }
    int players() const { return static_cast<int>(players_.size()); }
    // The players that named `key_id` in a request of that day.
    int trusting(const QString &key_id) const { return trusting_.value(key_id); }
    // The players whose requests named no key: launchers from before they named their keys, or
    // builds without keys.
    int naming_no_key() const;

    qint64 launcher_requests() const { return launcher_requests_; }
    // Launcher requests logged in nginx's plain combined format, without the keys: not counted.
    qint64 without_keys_field() const { return without_keys_field_; }
    qint64 unreadable_lines() const { return unreadable_lines_; }
    std::optional<QDate> first_day() const { return first_day_; }
    std::optional<QDate> last_day() const { return last_day_; }

private:
    QHash<QString, QSet<QString>> players_; // "ADDRESS DAY" -> the ids it named
    QHash<QString, int> trusting_;
    QStringList order_;
    qint64 launcher_requests_ = 0;
    qint64 without_keys_field_ = 0;
    qint64 unreadable_lines_ = 0;
    std::optional<QDate> first_day_;
    std::optional<QDate> last_day_;
};

// What the last report found, kept in the tool's cache folder of the update directory so that
// signing with a new key says how many players would be left behind.
struct KeysReport {
    QDateTime made; // UTC
    QDate first_day;
    QDate last_day;
    int players = 0;
    QHash<QString, int> trusting; // key id -> players

    static KeysReport of(const KeyCensus &census, const QDateTime &made);
};

// Where the report of `update_dir` is kept, relative to it.
QString keys_report_file();

// Replaces the report kept for `update_dir`. Throws std::filesystem::filesystem_error.
void write_keys_report(const std::filesystem::path &update_dir, const KeysReport &report);

// The report kept for `update_dir`; none when there is none, or it cannot be read.
std::optional<KeysReport> read_keys_report(const std::filesystem::path &update_dir);

// What signing `update_dir` with `new_key` (raw) leaves behind by the report kept for it, in a
// sentence for the operator ("warning: " first when players would be left behind or nothing is
// known).
QString rotation_reach(const std::filesystem::path &update_dir, const QByteArray &new_key);

} // namespace publish
