#include "command_line.h"

#include <algorithm>

namespace publish {
namespace {

using namespace Qt::Literals::StringLiterals;

struct Option {
    QString name;
    QString value; // empty: a flag
    QString meaning;
};

struct Command {
    QString name;
    QString summary;
    QString usage;
    QList<Option> options;
    QString example;
};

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

const QList<Command> &commands()
{
    static const QList<Command> table = [] {
        QList<Command> all{
            {u"keygen"_s,
             u"make a signing key pair and print the public key for the build"_s,
             u"keygen KEY_FILE"_s,
             {},
             u"brennoch-publish keygen ~/brennoch-signing.pem"_s},
            {u"add"_s,
             u"publish a game tree as the next version: what changed is packed, what is gone is "
             "removed"_s,
             u"add UPDATE_DIR GAME_TREE [options]"_s,
             {{u"version"_s, u"N"_s, u"the version number, above the last (default: the next)"_s},
              {u"changed-since"_s, u"PREVIOUS_TREE"_s,
               u"a cross-check: stop unless this is the published tree"_s},
              {u"name"_s, u"NAME"_s, u"the package name's prefix (default: game)"_s},
              {u"force"_s, {}, u"allow a version more than 1000 above the last"_s},
              {u"dry-run"_s, {}, u"say what would be packed and removed, write nothing"_s}},
             u"brennoch-publish add /srv/www/Launcher ./game-1.5 --sign ~/brennoch-signing.pem"_s},
            {u"revert"_s,
             u"publish an earlier version's tree again, as a new version"_s,
             u"revert UPDATE_DIR --to VERSION [options]"_s,
             {{u"to"_s, u"VERSION"_s, u"the version whose tree to publish again"_s},
              {u"version"_s, u"N"_s, u"the new version's number (default: the next)"_s},
              {u"name"_s, u"NAME"_s, u"the package name's prefix (default: game)"_s},
              {u"force"_s, {}, u"allow a version more than 1000 above the last"_s}},
             u"brennoch-publish revert /srv/www/Launcher --to 4 --sign ~/brennoch-signing.pem"_s},
            {u"resign"_s,
             u"sign the folder as it stands again, with a new serial and expiry"_s,
             u"resign UPDATE_DIR --sign KEY_FILE [options]"_s,
             {},
             u"brennoch-publish resign /srv/www/Launcher --sign ~/brennoch-signing.pem"_s},
            {u"squash"_s,
             u"one snapshot package of a version's whole tree, for new players"_s,
             u"squash UPDATE_DIR [options]"_s,
             {{u"at"_s, u"VERSION"_s, u"the version to squash up to (default: the latest)"_s},
              {u"drop-older"_s,
               {},
               u"also drop the entries before that version: it is served by the snapshot "
               "alone"_s},
              {u"dry-run"_s, {}, u"say what would be packed, write nothing"_s}},
             u"brennoch-publish squash /srv/www/Launcher --sign ~/brennoch-signing.pem"_s},
            {u"prune"_s,
             u"remove old packages that no entry names any more"_s,
             u"prune UPDATE_DIR [options]"_s,
             {{u"older-than"_s, u"HOURS"_s, u"the grace for launchers mid-update (default: 24)"_s},
              {u"dry-run"_s, {}, u"list what would go, remove nothing"_s}},
             u"brennoch-publish prune /srv/www/Launcher --older-than 48"_s},
            {u"check"_s,
             u"read the folder as a launcher does and report every problem"_s,
             u"check UPDATE_DIR [options]"_s,
             {{u"sign"_s, u"KEY_FILE"_s, u"verify the publication with this key's public half"_s},
              {u"public-key"_s, u"KEY"_s, u"verify the publication with this public key"_s},
              {u"simulate"_s, u"INSTALL_ROOT"_s,
               u"run a real update from a copy of this install and say what it changed"_s}},
             u"brennoch-publish check /srv/www/Launcher --sign ~/brennoch-signing.pem"_s},
        };
        for (Command &command : all) {
            if (command.name == u"add" || command.name == u"revert" || command.name == u"squash"
                || command.name == u"resign")
                command.options += signing_options();
        }
        return all;
    }();
    return table;
}

const Command *find_command(const QString &name)
{
    const auto it = std::find_if(commands().cbegin(), commands().cend(),
                                 [&](const Command &c) { return c.name == name; });
    return it == commands().cend() ? nullptr : &*it;
}

// How many single-character edits turn one into the other.
qsizetype distance(const QString &a, const QString &b)
{
    QList<qsizetype> row(b.size() + 1);
    for (qsizetype j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (qsizetype i = 1; i <= a.size(); ++i) {
        qsizetype diagonal = row[0];
        row[0] = i;
        for (qsizetype j = 1; j <= b.size(); ++j) {
            const qsizetype above = row[j];
            row[j] = std::min(
                {row[j] + 1, row[j - 1] + 1, diagonal + (a.at(i - 1) == b.at(j - 1) ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

QString nearest(const QString &wrong, const QStringList &valid)
{
    QString best;
    qsizetype best_distance = 0;
    for (const QString &name : valid) {
        const qsizetype d = distance(wrong, name);
        if (best.isEmpty() || d < best_distance) {
            best = name;
            best_distance = d;
        }
    }
    return best_distance <= std::max<qsizetype>(2, wrong.size() / 3) ? best : QString();
}

QString exit_codes()
{
    return u"Exit codes: 0 done; 1 refused, or problems found; 2 the command line is wrong.\n"_s;
}

QString overview()
{
    QString text = u"brennoch-publish: builds, signs and checks the update directory that "
                   "launchers read.\n\nusage: brennoch-publish COMMAND ARGUMENTS [options]\n\n"
                   "commands:\n"_s;
    for (const Command &command : commands())
        text += u"  %1 %2\n"_s.arg(command.name, -8).arg(command.summary);
    return text + u"\nbrennoch-publish COMMAND --help tells a command's options.\n"_s
           + exit_codes();
}

QString help_of(const Command &command)
{
    QString text = u"usage: brennoch-publish %1\n\n%2.\n"_s.arg(command.usage, command.summary);
    if (!command.options.isEmpty()) {
        text += u"\noptions:\n"_s;
        for (const Option &option : command.options) {
            const QString form = option.value.isEmpty()
                                     ? u"--"_s + option.name
                                     : u"--%1 %2"_s.arg(option.name, option.value);
            text += u"  %1 %2\n"_s.arg(form, -30).arg(option.meaning);
        }
    }
    return text + u"\nexample:\n  "_s + command.example + u"\n\n"_s + exit_codes();
}

Parsed wrong(const QString &what)
{
    return {std::nullopt, u"brennoch-publish: "_s + what + u'\n', EXIT_USAGE};
}

} // namespace

QString usage_of(const QString &command)
{
    const Command *known = find_command(command);
    return known ? u"usage: brennoch-publish %1 (--help tells more)\n"_s.arg(known->usage)
                 : overview();
}

Parsed parse_command_line(const QStringList &raw)
{
    if (raw.isEmpty())
        return {std::nullopt, overview(), EXIT_USAGE};
    const QString &first = raw.first();
    if (first == u"--help" || first == u"-h" || first == u"help") {
        if (raw.size() > 1) {
            if (const Command *command = find_command(raw[1]))
                return {std::nullopt, help_of(*command), EXIT_DONE};
        }
        return {std::nullopt, overview(), EXIT_DONE};
    }
    if (first == u"--version")
        return {std::nullopt, u"brennoch-publish " BRENNOCH_PUBLISH_VERSION u"\n"_s, EXIT_DONE};
    const Command *command = find_command(first);
    if (!command) {
        QStringList names;
        for (const Command &c : commands())
            names.append(c.name);
        const QString guess = nearest(first, names);
        return wrong(u"unknown command '%1'%2; brennoch-publish --help lists them"_s.arg(
            first, guess.isEmpty() ? QString() : u" (did you mean '%1'?)"_s.arg(guess)));
    }
    Arguments arguments;
    arguments.command = command->name;
    for (qsizetype i = 1; i < raw.size(); ++i) {
        const QString &word = raw[i];
        if (word == u"--help" || word == u"-h")
            return {std::nullopt, help_of(*command), EXIT_DONE};
        if (!word.startsWith(u"--"_s)) {
            arguments.positional.append(word);
            continue;
        }
        const QString name = word.mid(2);
        const auto option = std::find_if(command->options.cbegin(), command->options.cend(),
                                         [&](const Option &o) { return o.name == name; });
        if (option == command->options.cend()) {
            QStringList names;
            for (const Option &o : command->options)
                names.append(o.name);
            const QString guess = nearest(name, names);
            return wrong(u"%1: unknown option %2%3"_s.arg(
                command->name, word,
                guess.isEmpty() ? QString() : u" (did you mean --%1?)"_s.arg(guess)));
        }
        if (option->value.isEmpty()) {
            arguments.flags.append(name);
        } else if (i + 1 >= raw.size()) {
            return wrong(u"%1: %2 needs a value (%3)"_s.arg(command->name, word, option->value));
        } else {
            arguments.options.insert(name, raw[++i]);
        }
    }
    return {arguments, {}, EXIT_DONE};
}

} // namespace publish
