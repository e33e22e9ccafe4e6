#include "commands/signing_options.h"

#include <stdexcept>
#include <string>

#include "fs/path_text.h"
#include "signing_key.h"
#include "updater/formats/manifest.h"
#include "updater/formats/publication.h"

namespace publish::commands {
namespace {

using namespace Qt::Literals::StringLiterals;
using fs::to_path;

// "--sign KEY_FILE [--expires DAYS | --no-expiry] [--continue-serial]"; nothing without --sign.
// Throws for an unusable key or a number of days that is not one.
std::optional<publish::Signing> signing_of(const Arguments &arguments)
{
    if (!arguments.options.contains(u"sign"_s)) {
        for (const QString &name :
             {u"expires"_s, u"no-expiry"_s, u"continue-serial"_s, u"new-key"_s}) {
            if (arguments.options.contains(name) || arguments.flags.contains(name))
                throw UsageError("--" + name.toStdString()
                                 + " needs --sign: it concerns signed publications");
        }
        return std::nullopt;
    }
    publish::Signing signing;
    signing.key_file = to_path(arguments.options[u"sign"_s]);
    signing.continue_serial = arguments.flags.contains(u"continue-serial"_s);
    publish::public_key_of(signing.key_file); // an unusable key stops before anything is written
    if (arguments.flags.contains(u"no-expiry"_s)) {
        if (arguments.options.contains(u"expires"_s))
            throw UsageError("--expires and --no-expiry contradict each other");
        signing.expires_in_days = std::nullopt;
    } else if (arguments.options.contains(u"expires"_s)) {
        const std::optional<int> days =
            updater::parse_version_text(arguments.options[u"expires"_s]);
        if (!days || *days < 1 || *days > 3650)
            throw UsageError("--expires must be a number of days from 1 to 3650");
        signing.expires_in_days = days;
    }
    return signing;
}

// A signed directory stays signed: rewriting its index without the key would leave a statement
// that covers files no longer there, and keyed launchers would refuse the whole directory. And
// what cannot be signed stops before anything is written.
void require_signing_of_a_signed_directory(const std::filesystem::path &update_dir,
                                           const std::optional<publish::Signing> &signing)
{
    if (!signing && std::filesystem::exists(update_dir / updater::PUBLICATION_FILE))
        throw std::runtime_error(update_dir.string()
                                 + " is signed: give --sign KEY_FILE to keep it so");
    if (signing)
        publish::next_serial(update_dir, *signing);
}

} // namespace

std::optional<publish::Signing> signing_for(const Arguments &arguments,
                                            const std::filesystem::path &update_dir)
{
    std::optional<publish::Signing> signing = signing_of(arguments);
    // A dry run writes nothing, so it signs nothing: a signed folder needs no key for it.
    if (!signing && arguments.flags.contains(u"dry-run"_s))
        return signing;
    require_signing_of_a_signed_directory(update_dir, signing);
    if (signing) {
        publish::settle_signing(update_dir, *signing,
                                arguments.options.contains(u"expires"_s)
                                    || arguments.flags.contains(u"no-expiry"_s),
                                arguments.flags.contains(u"new-key"_s));
    }
    return signing;
}

} // namespace publish::commands
