#include "key_census.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include <QFile>
#include <QLocale>

#include <zlib.h>

#include "fs/atomic_file.h"
#include "fs/path_text.h"
#include "tree_cache.h"
#include "updater/fetch/update_sources.h"
#include "updater/formats/signature.h"

namespace publish {
namespace {

using namespace Qt::Literals::StringLiterals;

constexpr char REPORT_HEADER[] = "brennoch-keys-report 1";
constexpr qint64 READ_SIZE = 1 << 20;

// Hands `take` each line of `bytes` as they come, keeping a line cut off by the end of a piece.
class LineSplitter {
public:
    explicit LineSplitter(const std::function<void(QByteArrayView)> &take) : take_(take) {}
    void feed(QByteArrayView bytes)
    {
        for (qsizetype end = bytes.indexOf('\n'); end >= 0; end = bytes.indexOf('\n')) {
            if (pending_.isEmpty()) {
                take_(bytes.first(end));
            } else {
                pending_ += bytes.first(end);
                take_(pending_);
                pending_.clear();
            }
            bytes = bytes.sliced(end + 1);
        }
        pending_ += bytes;
    }
    void finish()
    {
        if (!pending_.isEmpty())
            take_(pending_);
        pending_.clear();
    }

private:
    const std::function<void(QByteArrayView)> &take_;
    QByteArray pending_;
};

// Inflates a gzip file, member after member, into `lines`.
void inflate_into(QFile &in, LineSplitter &lines, const std::filesystem::path &log)
{
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        throw std::bad_alloc();
    struct End {
        z_stream &stream;
        ~End() { inflateEnd(&stream); }
    } end{stream};
    QByteArray out(static_cast<qsizetype>(READ_SIZE), Qt::Uninitialized);
    int result = Z_OK;
    while (!in.atEnd()) {
        QByteArray input = in.read(READ_SIZE);
        stream.next_in = reinterpret_cast<Bytef *>(input.data());
        stream.avail_in = static_cast<uInt>(input.size());
        while (stream.avail_in > 0) {
            // Rotation may concatenate members: each ends, and the next begins.
            if (result == Z_STREAM_END && inflateReset(&stream) != Z_OK)
                throw std::bad_alloc();
            stream.next_out = reinterpret_cast<Bytef *>(out.data());
            stream.avail_out = static_cast<uInt>(out.size());
            result = inflate(&stream, Z_NO_FLUSH);
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
                throw std::runtime_error(log.string() + " is not a readable gzip file");
            lines.feed(QByteArrayView(out.constData(),
                                      out.size() - static_cast<qsizetype>(stream.avail_out)));
            if (result == Z_BUF_ERROR)
                break;
        }
    }
    if (result != Z_STREAM_END)
        throw std::runtime_error(log.string() + " is a gzip file cut short");
}

QString percent(int part, int whole)
{
    return QString::number(whole > 0 ? 100.0 * part / whole : 0.0, 'f', 1) + u" %"_s;
}

} // namespace

void KeyCensus::read_log(const std::filesystem::path &log)
{
    QFile in(fs::to_qstring(log));
    if (!in.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the access log " + log.string());
    const std::function<void(QByteArrayView)> take = [this](QByteArrayView line) {
        read_line(line);
    };
    LineSplitter lines(take);
    if (in.peek(2) == "\x1f\x8b") {
        inflate_into(in, lines, log);
    } else {
        while (!in.atEnd())
            lines.feed(in.read(READ_SIZE));
    }
    lines.finish();
}

void KeyCensus::read_line(QByteArrayView line)
{
    if (line.endsWith('\r'))
        line.chop(1);
    if (line.trimmed().isEmpty())
        return;
    // nginx writes a quotation mark inside a field as \x22, so quotation marks only delimit.
    const qsizetype address_end = line.indexOf(' ');
    const qsizetype time_start = line.indexOf('[');
    const qsizetype time_end = line.indexOf(']');
    if (address_end <= 0 || time_start < address_end || time_end < time_start) {
        ++unreadable_lines_;
        return;
    }
    // "10/Oct/2027:13:55:36 +0000": the server's day.
    const QDate day = QLocale::c().toDate(
        QString::fromLatin1(line.sliced(time_start + 1, time_end - time_start - 1)
                                .first(std::min<qsizetype>(11, time_end - time_start - 1))),
        u"dd/MMM/yyyy"_s);
    const QList<QByteArray> parts = line.sliced(time_end + 1).toByteArray().split('"');
    QList<QByteArray> quoted;
    for (qsizetype i = 1; i < parts.size(); i += 2)
        quoted.append(parts[i]);
    // The request, the referrer, the user agent, and the keys where the guide's format logs them.
    if (!day.isValid() || parts.size() % 2 == 0 || quoted.size() < 3 || quoted.size() > 4) {
        ++unreadable_lines_;
        return;
    }
    const QByteArray product = updater::USER_AGENT.section(u'/', 0, 0).toLatin1() + '/';
    if (!quoted[2].startsWith(product))
        return;
    if (quoted.size() == 3) {
        ++launcher_requests_;
        ++without_keys_field_;
        return;
    }
    // nginx logs a request without the header as "-".
    const std::optional<QStringList> ids =
        quoted[3] == "-" ? QStringList() : updater::parse_launcher_keys(quoted[3]);
    if (!ids) {
        ++unreadable_lines_;
        return;
    }
    ++launcher_requests_;
    first_day_ = first_day_ ? std::min(*first_day_, day) : day;
    last_day_ = last_day_ ? std::max(*last_day_, day) : day;
    QSet<QString> &named =
        players_[QString::fromLatin1(line.first(address_end)) + u' ' + day.toString(Qt::ISODate)];
    for (const QString &id : *ids) {
        if (!order_.contains(id))
            order_.append(id);
        if (!named.contains(id)) {
            named.insert(id);
            ++trusting_[id];
        }
    }
}

int KeyCensus::naming_no_key() const
{
    return static_cast<int>(std::count_if(players_.cbegin(), players_.cend(),
                                          [](const QSet<QString> &ids) { return ids.isEmpty(); }));
}

KeysReport KeysReport::of(const KeyCensus &census, const QDateTime &made)
{
    KeysReport report{made.toUTC(),
                      census.first_day().value_or(QDate()),
                      census.last_day().value_or(QDate()),
                      census.players(),
                      {}};
    for (const QString &id : census.key_ids())
        report.trusting.insert(id, census.trusting(id));
    return report;
}

QString keys_report_file()
{
    return QString::fromLatin1(TREE_CACHE_FOLDER) + u"/keys-report.txt"_s;
}

void write_keys_report(const std::filesystem::path &update_dir, const KeysReport &report)
{
    QByteArray text = QByteArray(REPORT_HEADER) + '\n';
    text += "made " + report.made.toString(Qt::ISODate).toLatin1() + '\n';
    text += "days " + report.first_day.toString(Qt::ISODate).toLatin1() + ' '
            + report.last_day.toString(Qt::ISODate).toLatin1() + '\n';
    text += "players " + QByteArray::number(report.players) + '\n';
    QStringList ids = report.trusting.keys();
    ids.sort();
    for (const QString &id : ids)
        text += "key " + id.toLatin1() + ' ' + QByteArray::number(report.trusting.value(id)) + '\n';
    const std::filesystem::path path = update_dir / fs::to_path(keys_report_file());
    std::filesystem::create_directories(path.parent_path());
    fs::write_replacing(path, text);
}

std::optional<KeysReport> read_keys_report(const std::filesystem::path &update_dir)
{
    QFile file(fs::to_qstring(update_dir / fs::to_path(keys_report_file())));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QList<QByteArray> lines = file.readAll().split('\n');
    if (lines.value(0) != REPORT_HEADER)
        return std::nullopt;
    KeysReport report;
    bool counted = false;
    for (const QByteArray &line : lines.sliced(1)) {
        const QList<QByteArray> fields = line.split(' ');
        bool ok = true;
        if (fields.size() == 2 && fields[0] == "made") {
            report.made = QDateTime::fromString(QString::fromLatin1(fields[1]), Qt::ISODate);
        } else if (fields.size() == 3 && fields[0] == "days") {
            report.first_day = QDate::fromString(QString::fromLatin1(fields[1]), Qt::ISODate);
            report.last_day = QDate::fromString(QString::fromLatin1(fields[2]), Qt::ISODate);
        } else if (fields.size() == 2 && fields[0] == "players") {
            report.players = fields[1].toInt(&ok);
            counted = ok;
        } else if (fields.size() == 3 && fields[0] == "key") {
            report.trusting.insert(QString::fromLatin1(fields[1]), fields[2].toInt(&ok));
        } else if (!line.isEmpty()) {
            return std::nullopt;
        }
        if (!ok)
            return std::nullopt;
    }
    if (!counted || !report.made.isValid())
        return std::nullopt;
    return report;
}

QString rotation_reach(const std::filesystem::path &update_dir, const QByteArray &new_key)
{
    const QString id = updater::key_id(new_key);
    const std::optional<KeysReport> report = read_keys_report(update_dir);
    if (!report) {
        return u"warning: no keys-report is kept for %1, so how many players already trust the "
               "new key %2 is not known: players whose launcher does not hold it get no update "
               "signed by it. Run \"brennoch-publish keys-report ACCESS_LOG... --update-dir %1\" "
               "first (see Signing and rotation in the operator's guide)"_s.arg(
                   fs::to_qstring(update_dir), id);
    }
    const int left_behind = report->players - report->trusting.value(id);
    const QString by = u"by the keys-report of %1 (players of %2 to %3)"_s.arg(
        report->made.date().toString(Qt::ISODate), report->first_day.toString(Qt::ISODate),
        report->last_day.toString(Qt::ISODate));
    if (left_behind <= 0)
        return by
               + u", every one of its %1 player(s) trusts the new key %2"_s.arg(report->players)
                     .arg(id);
    return u"warning: "_s + by
           + u", %1 of %2 player(s) (%3) do not trust the new key %4 yet: they get no update "
             "signed by it until they install a launcher that holds it"_s.arg(left_behind)
                 .arg(report->players)
                 .arg(percent(left_behind, report->players), id);
}

} // namespace publish
