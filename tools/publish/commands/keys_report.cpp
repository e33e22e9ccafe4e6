#include "commands/keys_report.h"

#include <filesystem>
#include <optional>
#include <stdexcept>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>

#include "commands/output.h"
#include "fs/path_text.h"
#include "key_census.h"
#include "update_directory.h"
#include "updater/formats/publication.h"
#include "updater/formats/signature.h"

namespace publish::commands {
namespace {

using namespace Qt::Literals::StringLiterals;
using fs::to_path;

double share(int part, int whole)
{
    return whole > 0 ? 100.0 * part / whole : 0.0;
}

QString percent(int part, int whole)
{
    return QString::number(share(part, whole), 'f', 1) + u" %"_s;
}

// The id of the key that signs `update_dir` now; empty when it is not signed.
QString signing_key_id(const std::filesystem::path &update_dir)
{
    const std::optional<QByteArray> statement = read_file(update_dir / updater::PUBLICATION_FILE);
    if (!statement)
        return {};
    try {
        return updater::key_id(updater::parse_publication(*statement).key);
    } catch (const updater::PublicationError &) {
        return {};
    }
}

} // namespace

int keys_report(const Arguments &arguments)
{
    if (arguments.positional.isEmpty())
        return usage(arguments);
    const std::optional<std::filesystem::path> update_dir =
        arguments.options.contains(u"update-dir"_s)
            ? std::optional(to_path(arguments.options[u"update-dir"_s]))
            : std::nullopt;
    if (update_dir && !std::filesystem::is_regular_file(*update_dir / "Updates.xml"))
        throw std::runtime_error(update_dir->string()
                                 + " is no update directory: it holds no Updates.xml");
    KeyCensus census;
    for (const QString &log : arguments.positional)
        census.read_log(to_path(log));
    const QString signing = update_dir ? signing_key_id(*update_dir) : QString();

    json_set(u"logs"_s, static_cast<int>(arguments.positional.size()));
    json_set(u"requests"_s, census.launcher_requests());
    json_set(u"players"_s, census.players());
    json_set(u"first_day"_s,
             census.first_day() ? census.first_day()->toString(Qt::ISODate) : QJsonValue());
    json_set(u"last_day"_s,
             census.last_day() ? census.last_day()->toString(Qt::ISODate) : QJsonValue());
    json_set(u"named_no_key"_s, census.naming_no_key());
    json_set(u"without_keys_field"_s, census.without_keys_field());
    json_set(u"unreadable_lines"_s, census.unreadable_lines());
    json_set(u"files"_s, QJsonArray());

    if (census.unreadable_lines() > 0)
        print(u"warning: %1 line(s) are not in the log format the operator's guide gives and "
              "were skipped"_s.arg(census.unreadable_lines()));
    if (census.without_keys_field() > 0)
        print(u"warning: %1 launcher request(s) were logged without the keys they name (nginx's "
              "plain combined format) and count for nothing: log the update directory with the "
              "format the operator's guide gives"_s.arg(census.without_keys_field()));
    if (census.players() == 0) {
        const QString why =
            census.launcher_requests() > 0
                ? u"the logs do not carry the keys launchers name: log the update directory with "
                  "the format the operator's guide gives"_s
                : u"no launcher asked for anything in these logs"_s;
        json_append(u"problems"_s, QJsonObject{{u"message"_s, why}});
        print(u"problem: "_s + why);
        return EXIT_REFUSED;
    }

    print(u"%1 launcher request(s) from %2 to %3, by %4 player(s) (an address on a day)"_s
              .arg(census.launcher_requests())
              .arg(census.first_day()->toString(Qt::ISODate),
                   census.last_day()->toString(Qt::ISODate))
              .arg(census.players()));
    const int players = census.players();
    for (const QString &id : census.key_ids()) {
        const int trusting = census.trusting(id);
        json_append(u"keys"_s, QJsonObject{{u"id"_s, id},
                                           {u"players"_s, trusting},
                                           {u"share"_s, share(trusting, players)},
                                           {u"signs_now"_s, id == signing}});
        QString note;
        if (id == signing)
            note = u", signs %1 now"_s.arg(fs::to_qstring(*update_dir));
        else if (trusting < players)
            note = u"; %1 (%2) do not trust it"_s.arg(players - trusting)
                       .arg(percent(players - trusting, players));
        print(u"key %1: trusted by %2 of %3 player(s) (%4)%5"_s.arg(id)
                  .arg(trusting)
                  .arg(players)
                  .arg(percent(trusting, players), note));
    }
    if (census.key_ids().isEmpty())
        json_set(u"keys"_s, QJsonArray());
    if (census.naming_no_key() > 0)
        print(u"%1 player(s) (%2) named no key: launchers from before they named their keys, or "
              "builds without keys; they count as trusting none"_s.arg(census.naming_no_key())
                  .arg(percent(census.naming_no_key(), players)));
    print(u"Sign with a new key once the share of players who do not trust it is small: they get "
          "no update signed by it until they install a launcher that holds it."_s);
    if (update_dir) {
        write_keys_report(*update_dir, KeysReport::of(census, QDateTime::currentDateTimeUtc()));
        json_append(u"files"_s, keys_report_file());
        print(u"Kept these figures in %1 for signing with --new-key"_s.arg(
            fs::to_qstring(*update_dir / to_path(keys_report_file()))));
    }
    return 0;
}

} // namespace publish::commands
