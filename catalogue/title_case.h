// The title rules both ways to a display name share: the small words kept in
// lower case, the title of a path that holds none, and title-casing by the
// Unicode case properties.

#pragma once

#include <QLatin1String>
#include <QString>
#include <QStringView>

#include <algorithm>
#include <array>
#include <string_view>

namespace name_rules {

// Small words that stay in lower case wherever they stand.
inline constexpr std::array<std::string_view, 9> minor_title_words{"of", "the", "and", "in",  "on",
                                                                   "at", "to",  "for", "with"};

inline bool is_minor_word(std::string_view word)
{
    return std::ranges::find(minor_title_words, word) != minor_title_words.end();
}

inline bool is_minor_word(QStringView word)
{
    return std::ranges::any_of(minor_title_words, [word](std::string_view minor) {
        return word == QLatin1String(minor.data(), qsizetype(minor.size()));
    });
}

inline QString unknown_game()
{
    return QStringLiteral("Unknown Game");
}

// First character in title case, the rest in lower case; `lower` is the
// word lower-cased as a whole, so that a closing sigma comes out final.
QString capitalize(QStringView word, const QString &lower);

// Title-cases character by character: a character that follows a cased
// character goes to lower case, any other to title case.
QString title_case_by_cased_property(const QString &text);

} // namespace name_rules
