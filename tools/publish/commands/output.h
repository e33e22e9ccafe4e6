#pragma once

#include <optional>

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include "command_line.h"

namespace publish::commands {

// A line of what a command says, on standard output at once (standard error with --json).
void print(const QString &line);

// For a call with the wrong number of arguments: prints the command's usage on standard error
// and returns the exit code that says so.
int usage(const Arguments &arguments);

// Whether a dry run names every file (--list) rather than its summary alone. Throws for --list
// without --dry-run.
bool lists_every_file(const Arguments &arguments);

// With --json, standard output carries one JSON document and nothing else: from here on what
// the command says to people, whoever prints it, goes to standard error.
void start_json(const QString &command);
bool json_output();

// Sets a field of the document, or appends `value` to its array `key`.
void json_set(const QString &key, const QJsonValue &value);
void json_append(const QString &key, const QJsonValue &value);

// What a command wrote, for every command that writes: `files`, in the order written (names in
// the update directory, or the paths given), the version it published or signed, and the serial
// of the statement it signed (null when it signed none).
void json_wrote(const QStringList &files, std::optional<int> version, std::optional<qint64> serial);

// Writes the document with the command's exit code, once, to the standard output the command
// started with. Nothing without --json.
void finish_json(int code);

} // namespace publish::commands
