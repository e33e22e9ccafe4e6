#pragma once

#include <optional>

#include <QList>
#include <QString>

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

} // namespace updater
