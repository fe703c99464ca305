#pragma once

#include <QString>
#include <QStringView>

// Text helpers shared by the catalogue, the search and the part naming.

bool is_ascii(QStringView text);

// The full, locale-independent lower-case mapping (a capital sigma at the
// end of a word becomes the final sigma).
QString full_lower_case(QStringView text);

// Length in code points: a character outside the BMP counts once.
qsizetype code_point_count(QStringView text);

// The text with every unpaired surrogate replaced by U+FFFD; regular
// expressions refuse to match anything in text that holds one.
QString with_lone_surrogates_replaced(const QString &text);
