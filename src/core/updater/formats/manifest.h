#pragma once

#include <optional>

#include <QList>
#include <QString>

#include "updater/formats/update_entry.h"

namespace updater {

// How an index is read beyond each entry's version, file and digest.
enum class IndexReading {
    // Every element the publishing tool writes, each only in its one form: the tool's own
    // directories, and an index that a verified publication statement covers.
    Whole,
    // An index that no statement covers: read whole when an entry names a well-formed file list,
    // else it is a plain directory's, written by hand or by an older tool, and every other
    // element of its entries is ignored, whatever it holds.
    PlainUnlessListed,
};

// Parses "Updates.xml" into its entries, ascending by version and never empty. Loads nothing
// from outside the document. Throws UpdateError ("manifest_unavailable", "manifest_invalid").
QList<UpdateEntry> parse_updates(const QString &xml_text,
                                 IndexReading reading = IndexReading::Whole);

// The version rule of "version.txt" and of the manifest: after trimming, one or more ASCII digits.
// A number above what a 32-bit signed version can carry is refused rather than wrapped.
std::optional<int> parse_version_text(QStringView text);

// A count as the index writes it: after trimming, ASCII digits that fit in 63 bits.
std::optional<qint64> parse_whole_number(QStringView text);

// Trimming as the update engine means it: Unicode white space at both ends; U+FEFF stays.
QString trim_text(QStringView text);

} // namespace updater
