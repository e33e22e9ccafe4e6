#include "command_line.h"

#include <algorithm>

#include "command_table.h"

namespace publish {
namespace {

using namespace Qt::Literals::StringLiterals;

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
    for (const Command &command : command_table())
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
    text += u"\nexample:\n  "_s + command.example + u"\n\n"_s;
    if (!command.guide_section.isEmpty())
        text += u"The operator's guide tells it in \"%1\" (docs/operating.md).\n"_s.arg(
            command.guide_section);
    return text + exit_codes();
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
        for (const Command &c : command_table())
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
