#pragma once

#include <array>
#include <span>

#include <QLatin1StringView>
#include <QString>
#include <QStringView>
#include <QVariantMap>

namespace i18n {

// One catalogue text: the key every caller names and the text the player reads.
struct Message {
    QLatin1StringView key;
    QStringView text;
};

using LanguageTable = std::span<const Message>;

struct Language {
    QStringView code;
    LanguageTable table;
};

struct LanguageName {
    QStringView code;
    QStringView name;
};

inline constexpr std::size_t MESSAGE_COUNT = 78;

// The three language tables; every table holds the same keys in the same order.
extern const std::array<Language, 3> TRANSLATIONS;

// The valid language codes with their display names, in the settings dialog's order.
extern const std::array<LanguageName, 3> LANGUAGE_NAMES;

bool is_language_code(QStringView code);

// Looks `key` up in `language` (English for an unknown language, the key itself for an unknown
// key) and fills its placeholders from `params`: "{name}" or "{name:.1f}". Values may be texts,
// integers or floating-point numbers. Never fails: a substitution that cannot be done gives the
// text unsubstituted.
QString tr(QStringView language, QStringView key, const QVariantMap &params = {});

// The substitution step of `tr` on its own; returns the pattern unchanged when it cannot be done.
QString format_message(const QString &pattern, const QVariantMap &params);

} // namespace i18n
