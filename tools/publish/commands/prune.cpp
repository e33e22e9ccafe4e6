#include "commands/prune.h"

#include <filesystem>
#include <optional>
#include <stdexcept>

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include "commands/leftovers.h"
#include "commands/output.h"
#include "fs/path_text.h"
#include "update_directory.h"
#include "updater/formats/manifest.h"

namespace publish::commands {

using namespace Qt::Literals::StringLiterals;
using fs::to_path;

int prune_grace_hours(const Arguments &arguments)
{
    if (!arguments.options.contains(u"older-than"_s))
        return 24;
    const std::optional<int> wanted =
        updater::parse_version_text(arguments.options[u"older-than"_s]);
    if (!wanted)
        throw UsageError("--older-than must be a whole number of hours");
    return *wanted;
}

bool past_grace(const QDateTime &modified, int hours)
{
    return modified.toUTC() <= QDateTime::currentDateTimeUtc().addSecs(-3600LL * hours);
}

int prune(const Arguments &arguments)
{
    if (arguments.positional.size() != 1)
        return usage(arguments);
    const std::filesystem::path update_dir = to_path(arguments.positional[0]);
    const int hours = prune_grace_hours(arguments);
    const bool dry_run = arguments.flags.contains(u"dry-run"_s);
    // A dry run says what it would remove in sum, and file by file with --list.
    const bool list = lists_every_file(arguments);
    const bool quiet = dry_run && !list;
    if (!std::filesystem::is_regular_file(update_dir / "Updates.xml"))
        throw std::runtime_error("nothing to prune by: " + update_dir.string()
                                 + " holds no Updates.xml");
    // An index that cannot be read stops it here: without it every package would look unused.
    const publish::UpdateIndex index = publish::read_index(update_dir);
    int removed = 0;
    json_set(u"removed"_s, QJsonArray());
    json_set(u"kept"_s, QJsonArray());
    for (const auto &[name, kind] : leftovers(update_dir, index.entries)) {
        const std::filesystem::path item = update_dir / to_path(name);
        // Under the lock nothing is being written, so what a cut-off run left goes at once.
        if (kind == Leftover::Unlisted
            && !past_grace(QFileInfo(fs::to_qstring(item)).lastModified(), hours)) {
            json_append(u"kept"_s, name);
            if (!quiet)
                print(u"keeping %1: no entry names it, but it is newer than %2 hour(s), and a "
                      "launcher may still be fetching it"_s.arg(name)
                          .arg(hours));
            continue;
        }
        if (!dry_run)
            std::filesystem::remove(item);
        json_append(u"removed"_s, QJsonObject{{u"path"_s, name},
                                              {u"unfinished"_s, kind == Leftover::Unfinished}});
        if (!quiet)
            print((dry_run ? u"would remove "_s : u"removed "_s) + name
                  + (kind == Leftover::Unfinished ? u" (left by a run that did not finish)"_s
                                                  : QString()));
        ++removed;
    }
    json_set(u"dry_run"_s, dry_run);
    json_set(u"older_than_hours"_s, hours);
    json_set(u"removed_count"_s, removed);
    print(u"%1 file(s) %2: packages and lists no entry names and older than %3 hour(s), and what "
          "cut-off runs left"_s.arg(removed)
              .arg(dry_run ? u"to remove"_s : u"removed"_s)
              .arg(hours));
    return 0;
}

} // namespace publish::commands
