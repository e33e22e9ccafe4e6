#pragma once

#include <QString>

// Qt's own texts (the standard buttons of message boxes, among others) in the player's language.
// The launcher's messages come from its own catalogue; this one serves Qt's strings only.
namespace qt_catalogue {

// The resource that holds Qt's catalogue for a language code; empty for English, which needs
// none, and for anything that is not a language code.
QString resource_for(const QString &language);

// Installs Qt's catalogue for `language` in the application in place of the one installed
// before. False when the catalogue cannot be loaded: Qt's English texts stay.
bool use(const QString &language);

} // namespace qt_catalogue
