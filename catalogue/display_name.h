#pragma once

#include <QString>

// The readable title of a catalogue entry, derived from the game's path on
// the catalogue site or its absolute address ("god-of-war-2018" gives
// "God of War"). Depends on its argument alone and never fails.
QString display_name(const QString &url_path);

// The full, locale-independent lower-case mapping (a capital sigma at the
// end of a word becomes the final sigma).
QString full_lower_case(QStringView text);

// Length in code points: a character outside the BMP counts once.
qsizetype code_point_count(QStringView text);

// The text with every unpaired surrogate replaced by U+FFFD; regular
// expressions refuse to match anything in text that holds one.
QString with_lone_surrogates_replaced(const QString &text);
