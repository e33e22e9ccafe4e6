#pragma once

#include <QString>

#include "updater/update_error.h"

namespace publish {

// What the launcher's failure `code` ("install_failed", ...) means, in English: the tool's own
// words for the engine's codes, whose details the engine keeps in the players' language.
QString failure_meaning(updater::FailureCode code);
// The same for a code's text; an unknown text counts as "unexpected_error".
QString failure_meaning(const QString &code);

// `code` with its meaning and what the failure names: "the package ... (package_corrupted);
// file: game-3.zip; system error: ...", each part only when there is one.
QString failure_sentence(const QString &code, const QString &file, const QString &system_error);
QString failure_sentence(const updater::UpdateError &error);

} // namespace publish
