#pragma once

#include <QFont>
#include <QLatin1StringView>
#include <QString>

// The application's font family at a point size.
QFont segoe_ui(int point_size, QFont::Weight weight = QFont::Normal);

// Where the application's family is not installed, draws it with a close
// humanist family of similar width instead of the font system's wider
// default. Call once, before any widget exists.
void register_font_substitutes();

// Style-sheet rules shared by window sheets: every widget on the window
// background, and a framed group box whose title sits in its top margin.
QString window_base_rules();
QString group_box_rules(int corner_radius, int margin_top, int padding_top, int title_padding);
// A check box drawn in colour when ticked and as a dark square with
// unchecked_border when not: the dark palette hides the default box.
QString check_box_sheet(QLatin1StringView colour, QLatin1StringView unchecked_border);
