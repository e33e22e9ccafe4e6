#pragma once

#include <optional>
#include <stdexcept>

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace publish {

// Exit codes, as --help tells them.
inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_REFUSED = 1; // refused, or problems found
inline constexpr int EXIT_USAGE = 2;

// A command line that is wrong in a way only the command sees (a value of the wrong form, options
// that contradict each other): the tool says what is wrong and exits with EXIT_USAGE.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Positional arguments, "--option value" pairs and "--flag"s of one command.
struct Arguments {
    QString command;
    QStringList positional;
    QMap<QString, QString> options;
    QStringList flags;
};

// What the command line asks for: a command to run, or a text to print and an exit code.
struct Parsed {
    std::optional<Arguments> arguments;
    QString text; // help on stdout, or what is wrong on stderr
    int code = EXIT_DONE;
};

// Reads the command line after the program's name: a command and its arguments, "--help" for the
// whole tool or one command, "--version". An unknown command or option is named, with the
// nearest valid one.
Parsed parse_command_line(const QStringList &raw);

// The usage lines of `command`, for a call with the wrong number of arguments.
QString usage_of(const QString &command);

} // namespace publish
