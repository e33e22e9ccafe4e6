#pragma once

#include <QProcessEnvironment>

namespace local_zone {

// On Linux with TZ unset, names in TZ the zone glibc reads then anyway (":/etc/localtime"), so
// that a conversion of a local time no longer looks the file up again each time: libzip converts
// the DOS date of every member it reads, twice for each member of a package of 200,000 files.
// glibc, and Qt's own reading of the zone, take the two alike; only a change of the system's
// zone while the process runs goes unseen. Call it first thing in main, before any thread runs:
// the environment is not safe to change later. Elsewhere, or with TZ set, it does nothing.
void settle();

// The environment as the process was given it, for the programs it starts: TZ as the player or
// the operator had it.
QProcessEnvironment started_environment();

} // namespace local_zone
