#pragma once

#include <QDateTime>

#include "command_line.h"

namespace publish::commands {

// Removes the packages and lists that no entry names any more, once the last launcher that read
// an index naming them has had time to fetch them, and what cut-off runs left.
int prune(const Arguments &arguments);

// The grace --older-than gives, in hours: how long a file no entry names is kept for launchers
// that read an index naming it. 24 unless given.
int prune_grace_hours(const Arguments &arguments);

// Whether a file no entry names, last written at `modified`, is past `hours` of grace.
bool past_grace(const QDateTime &modified, int hours);

} // namespace publish::commands
