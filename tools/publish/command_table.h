#pragma once

#include <span>

#include <QList>
#include <QString>

#include "command_line.h"

namespace publish {

// An option of a command, as the command line reads it and --help tells it.
struct Option {
    QString name;
    QString value; // empty: a flag
    QString meaning;
};

// What a command does to the update directory, its first argument. One that writes it takes the
// directory's lock first, unless --dry-run says it writes nothing.
enum class Writes {
    No,
    Yes,
    MayCreate, // and makes the directory for the lock: the first publish starts one
    // Writes nothing there, but holds the lock while it reads, so no publish changes the
    // directory between what it read first and what it reads last.
    LocksOnly,
};

// A command: what runs it, and what the command line and --help know of it.
struct Command {
    QString name;
    int (*run)(const Arguments &arguments);
    Writes writes;
    QString summary;
    QString usage;
    QList<Option> options;
    QString example;
    // The section of the operator's guide (docs/operating.md) that tells it.
    QString guide_section = {};
};

// Every command, in the order --help lists them.
std::span<const Command> command_table();

// The command called `name`, or nothing.
const Command *find_command(const QString &name);

} // namespace publish
