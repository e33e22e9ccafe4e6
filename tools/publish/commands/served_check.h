#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include "command_line.h"

namespace publish::commands {

// Whether `text` names a served folder (http:// or https://) rather than a local one.
bool is_served_url(const QString &text);

// Reads what a URL serves as a launcher does, through the launcher's own client, and reports
// what players would trip over: a statement that does not cover the index files served beside
// it, a named file missing or of another size (with --full, another digest), caching rules that
// let a cache keep an index file, and ranges not served.
int check_served(const Arguments &arguments);

// The keys --sign (its public half) and --public-key pin a check to; none without either.
// Throws UsageError for a key that is not one.
QList<QByteArray> pinned_keys(const Arguments &arguments);

// `check` of a URL or of a local folder, by its argument.
int check_folder_or_url(const Arguments &arguments);

} // namespace publish::commands
