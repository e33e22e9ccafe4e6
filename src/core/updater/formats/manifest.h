#pragma once

#include <optional>

#include <QList>
#include <QString>
#include <QStringList>

#include "updater/formats/update_entry.h"

namespace updater {

// Parses "Updates.xml" into its entries, ascending by version and never empty. Loads nothing
// from outside the document. Throws UpdateError ("manifest_unavailable", "manifest_invalid").
QList<UpdateEntry> parse_updates(const QString &xml_text);

// The version rule of "version.txt" and of the manifest: after trimming, one or more ASCII digits.
// A number above what a 32-bit signed version can carry is refused rather than wrapped.
std::optional<int> parse_version_text(QStringView text);

// A count as the index writes it: after trimming, ASCII digits that fit in 63 bits.
std::optional<qint64> parse_whole_number(QStringView text);

// Trimming as the update engine means it: Unicode white space at both ends; U+FEFF stays.
QString trim_text(QStringView text);

// Every file of the update directory that `entry` names, each once, in the order a copy to a
// server must bring them so that nothing is named before it is there: the package, the patch
// and the snapshot, then the change list and the list. The one place that knows which files
// an entry names.
QStringList named_files(const UpdateEntry &entry);

} // namespace updater
