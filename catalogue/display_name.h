#pragma once

#include <QString>

// The readable title of a catalogue entry, derived from the game's path on
// the catalogue site or its absolute address ("god-of-war-2018" gives
// "God of War"). Depends on its argument alone and never fails; safe to
// call from several threads at once.
QString display_name(const QString &url_path);

// The same title derived with regular expressions that state the rules in
// full. display_name() gives the same for every text: it scans text in
// ASCII by hand and hands any other text to this one.
QString display_name_by_patterns(const QString &url_path);

// display_name() written to `out` when the scanner by hand gives it and it
// fits in `capacity` units; returns its size then, otherwise -1 (and
// display_name() is the way to it). A title is never longer than an ASCII
// path, or than "Unknown Game" when the path holds none.
qsizetype write_display_name(const QString &url_path, char16_t *out, qsizetype capacity);
