#include "command_table.h"

#include <algorithm>

#include "commands/add.h"
#include "commands/check.h"
#include "commands/keygen.h"
#include "commands/keys_report.h"
#include "commands/prune.h"
#include "commands/push.h"
#include "commands/resign.h"
#include "commands/served_check.h"
#include "commands/squash.h"

namespace publish {
namespace {

using namespace Qt::Literals::StringLiterals;

// The options every command that writes has: its dry run, and how long it waits for another
// command holding the folder.
QList<Option> dry_run_options(const QString &what)
{
    return {
        {u"dry-run"_s, {}, what + u", write nothing (no --sign needed)"_s},
        {u"list"_s, {}, u"with --dry-run: name every file, not only the summary"_s},
        {u"wait"_s, u"SECONDS"_s,
         u"how long to wait for another command holding the folder, such as a push (default: "
         "300)"_s},
    };
}

// The option of a command whose result a program reads.
const Option JSON_OPTION{
    u"json"_s, {}, u"one JSON document on standard output, the text on standard error"_s};

// The options of every command that signs what it writes.
QList<Option> signing_options()
{
    return {
        {u"sign"_s, u"KEY_FILE"_s, u"sign the publication with this private key"_s},
        {u"expires"_s, u"DAYS"_s,
         u"how long the publication stays valid: the current period, else 30"_s},
        {u"no-expiry"_s, {}, u"a publication that never runs out (check warns about it)"_s},
        {u"continue-serial"_s, {}, u"sign above a serial that lies ahead of this clock"_s},
        {u"new-key"_s, {}, u"sign with another key than the current statement names"_s},
    };
}

// The sections of the operator's guide, by their titles.
const QString PUBLISHING = QStringLiteral("Publishing");
const QString SIGNING = QStringLiteral("Signing and rotation");
const QString DEPLOYING = QStringLiteral("Deploying and serving");

} // namespace

std::span<const Command> command_table()
{
    static const Command table[] = {
        {u"keygen"_s,
         commands::keygen,
         Writes::No,
         u"make a signing key pair and print the public key for the build"_s,
         u"keygen KEY_FILE"_s,
         {JSON_OPTION},
         u"brennoch-publish keygen ~/brennoch-signing.pem"_s,
         SIGNING},
        {u"keys-report"_s,
         commands::keys_report,
         Writes::No,
         u"count from the web server's access logs how many players trust each signing key"_s,
         u"keys-report ACCESS_LOG... [options]   (plain or gzip, in the guide's log format)"_s,
         {{u"update-dir"_s, u"UPDATE_DIR"_s,
           u"name the key that signs this folder, and keep the figures there for --new-key"_s},
          JSON_OPTION},
         u"brennoch-publish keys-report /var/log/nginx/launcher.log* --update-dir "
         "/srv/build/Launcher"_s,
         SIGNING},
        {u"add"_s, commands::add, Writes::MayCreate,
         u"publish a game tree as the next version: what changed is packed, what is gone is "
         "removed"_s,
         u"add UPDATE_DIR GAME_TREE [options]"_s,
         QList<Option>{
             {u"version"_s, u"N"_s, u"the version number, above the last (default: the next)"_s},
             {u"changed-since"_s, u"PREVIOUS_TREE"_s,
              u"a cross-check: stop unless this is the published tree"_s},
             {u"name"_s, u"NAME"_s, u"the package name's prefix (default: game)"_s},
             {u"force"_s, {}, u"allow a version more than 1000 above the last"_s}}
             + dry_run_options(u"say what would be packed and removed"_s)
             + QList<Option>{JSON_OPTION} + signing_options(),
         u"brennoch-publish add /srv/www/Launcher ./game-1.5 --sign ~/brennoch-signing.pem"_s,
         PUBLISHING},
        {u"revert"_s, commands::revert, Writes::Yes,
         u"publish an earlier version's tree again, as a new version"_s,
         u"revert UPDATE_DIR --to VERSION [options]"_s,
         QList<Option>{{u"to"_s, u"VERSION"_s, u"the version whose tree to publish again"_s},
                       {u"version"_s, u"N"_s, u"the new version's number (default: the next)"_s},
                       {u"name"_s, u"NAME"_s, u"the package name's prefix (default: game)"_s},
                       {u"force"_s, {}, u"allow a version more than 1000 above the last"_s}}
             + dry_run_options(u"say what would be packed and removed"_s)
             + QList<Option>{JSON_OPTION} + signing_options(),
         u"brennoch-publish revert /srv/www/Launcher --to 4 --sign ~/brennoch-signing.pem"_s,
         PUBLISHING},
        {u"resign"_s, commands::resign, Writes::Yes,
         u"sign the folder as it stands again, with a new serial and expiry"_s,
         u"resign UPDATE_DIR --sign KEY_FILE [options]"_s,
         dry_run_options(u"say what would be signed"_s) + QList<Option>{JSON_OPTION}
             + signing_options(),
         u"brennoch-publish resign /srv/www/Launcher --sign ~/brennoch-signing.pem"_s, SIGNING},
        {u"squash"_s, commands::squash, Writes::Yes,
         u"one snapshot package of a version's whole tree, for new players"_s,
         u"squash UPDATE_DIR [options]"_s,
         QList<Option>{
             {u"at"_s, u"VERSION"_s, u"the version to squash up to (default: the latest)"_s},
             {u"drop-older"_s,
              {},
              u"also drop the entries before that version: it is served by the snapshot "
              "alone"_s},
             {u"force"_s,
              {},
              u"drop them even when players a version or five behind would fetch more than ten "
              "times as much"_s}}
             + dry_run_options(u"say what would be packed"_s) + QList<Option>{JSON_OPTION}
             + signing_options(),
         u"brennoch-publish squash /srv/www/Launcher --sign ~/brennoch-signing.pem"_s, PUBLISHING},
        {u"prune"_s, commands::prune, Writes::Yes,
         u"remove old packages that no entry names any more"_s, u"prune UPDATE_DIR [options]"_s,
         QList<Option>{
             {u"older-than"_s, u"HOURS"_s, u"the grace for launchers mid-update (default: 24)"_s}}
             + dry_run_options(u"say what would go"_s) + QList<Option>{JSON_OPTION},
         u"brennoch-publish prune /srv/www/Launcher --older-than 48"_s, PUBLISHING},
        {u"push"_s, commands::push, Writes::LocksOnly,
         u"copy the folder to where it is served: the files the index names first, each "
         "checked there, then the index files"_s,
         u"push UPDATE_DIR DESTINATION [options]   (a folder, [user@]host:path or an rclone "
         "remote:path)"_s,
         QList<Option>{
             {u"prune"_s, {}, u"then remove there what no entry names, after prune's grace"_s},
             {u"older-than"_s, u"HOURS"_s, u"with --prune: the grace (default: 24)"_s},
             {u"verify"_s,
              {},
              u"read every named file back whole there, not only what this push copied"_s},
             {u"url"_s, u"URL"_s,
              u"then read the index files back as players do, from the address that serves "
              "the destination"_s}}
             + dry_run_options(u"say what would be copied"_s) + QList<Option>{JSON_OPTION},
         u"brennoch-publish push /srv/build/Launcher deploy@www.example.com:/srv/www/Launcher"_s,
         DEPLOYING},
        {u"check"_s,
         commands::check_folder_or_url,
         Writes::No,
         u"read the folder, or what a URL serves, as a launcher does and report every problem"_s,
         u"check UPDATE_DIR|URL [options]"_s,
         {{u"sign"_s, u"KEY_FILE"_s, u"verify the publication with this key's public half"_s},
          {u"public-key"_s, u"KEY"_s, u"verify the publication with this public key"_s},
          {u"expect"_s, u"UPDATE_DIR"_s,
           u"with a URL: fail when it serves an older publication than this folder holds"_s},
          {u"simulate"_s, u"INSTALL_ROOT"_s,
           u"run a real update from a copy of this install and say what it changed"_s},
          {u"full"_s,
           {},
           u"prove every version again, not only what no check proved yet; with a URL: fetch "
           "every file whole and compare its digest"_s},
          JSON_OPTION},
         u"brennoch-publish check /srv/www/Launcher --sign ~/brennoch-signing.pem"_s,
         PUBLISHING},
    };
    return table;
}

const Command *find_command(const QString &name)
{
    const std::span<const Command> table = command_table();
    const auto it =
        std::find_if(table.begin(), table.end(), [&](const Command &c) { return c.name == name; });
    return it == table.end() ? nullptr : &*it;
}

} // namespace publish
