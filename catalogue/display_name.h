#pragma once

#include <QString>

// The readable title of a catalogue entry, derived from the game's path on
// the catalogue site or its absolute address ("god-of-war-2018" gives
// "God of War"). Depends on its argument alone and never fails.
QString display_name(const QString &url_path);
