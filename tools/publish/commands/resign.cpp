#include "commands/resign.h"

#include <filesystem>
#include <optional>
#include <stdexcept>

#include "commands/output.h"
#include "commands/signing_options.h"
#include "fs/path_text.h"
#include "update_directory.h"
#include "updater/formats/publication.h"

namespace publish::commands {

using namespace Qt::Literals::StringLiterals;
using fs::to_path;

int resign(const Arguments &arguments)
{
    const bool dry_run = arguments.flags.contains(u"dry-run"_s);
    const bool list = lists_every_file(arguments);
    if (arguments.positional.size() != 1 || (!arguments.options.contains(u"sign"_s) && !dry_run))
        return usage(arguments);
    const std::filesystem::path update_dir = to_path(arguments.positional[0]);
    const std::optional<publish::Signing> signing = signing_for(arguments, update_dir);
    // Only a directory a launcher can use is signed again.
    const publish::UpdateIndex index = publish::read_index(update_dir);
    if (index.entries.isEmpty())
        throw std::runtime_error("nothing to sign: " + update_dir.string()
                                 + " holds no Updates.xml");
    // Launchers bound each package by its signed size: a directory published without sizes
    // gets them here, in the same step.
    const QList<updater::UpdateEntry> sized = publish::with_sizes(update_dir, index.entries);
    const int latest = index.latest.value_or(index.entries.last().version);
    if (dry_run) {
        int unsized = 0;
        for (const updater::UpdateEntry &entry : index.entries) {
            if (entry.size)
                continue;
            ++unsized;
            if (list)
                print(u"  would add the size of %1"_s.arg(entry.filename));
        }
        json_set(u"dry_run"_s, true);
        json_wrote({}, latest, std::nullopt);
        print(u"%1 would be signed again, %2 package size(s) added to Updates.xml; nothing was "
              "written"_s.arg(fs::to_qstring(update_dir))
                  .arg(unsized));
        return 0;
    }
    publish::IndexWritten written;
    if (sized != index.entries) {
        written = publish::write_index(update_dir, sized, latest, signing);
    } else {
        written = {{QString::fromLatin1(updater::PUBLICATION_FILE)},
                   publish::write_publication(update_dir, *signing)};
    }
    json_set(u"dry_run"_s, false);
    json_wrote(written.files, latest, written.serial);
    print(u"Signed %1 again%2%3"_s.arg(
        fs::to_qstring(update_dir),
        sized != index.entries ? u", with the size of every package"_s : QString(),
        signing->expires_in_days ? u", valid for %1 day(s)"_s.arg(*signing->expires_in_days)
                                 : u", never expiring"_s));
    return 0;
}

} // namespace publish::commands
