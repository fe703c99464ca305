/*
 * Supplies the shared font and style sheet text, filled in from the colour set. The sheet
 * functions only return strings, which the caller has to apply; register_font_substitutes()
 * instead changes Qt's application-wide substitution table, which fonts from segoe_ui() depend on
 * where that family is not installed.
 */
#include "ui/style.h"

#include "ui/colors.h"

#include <QStringList>

QFont segoe_ui(int point_size, QFont::Weight weight)
{
    return QFont(QStringLiteral("Segoe UI"), point_size, weight);
}

void register_font_substitutes()
{
    // The order is the order of preference.
    QFont::insertSubstitutions(QStringLiteral("Segoe UI"),
                               QStringList{QStringLiteral("Open Sans"), QStringLiteral("Noto Sans"),
                                           QStringLiteral("Liberation Sans")});
}

QString window_base_rules()
{
    // A QWidget selector also matches subclasses, so child widgets take these colours unless a
    // more specific rule overrides them.
    return u"QWidget { background-color: " % colors::window_background % u"; color: " % colors::text % u"; }";
}

QString group_box_rules(int corner_radius, int margin_top, int padding_top, int title_padding)
{
    // The declared return type forces a finished QString even where Qt joins strings lazily, while
    // the temporary number still exists.
    const auto px = [](int value) -> QString { return QString::number(value) + u"px"; };
    // The title is placed in the margin, so margin_top has to leave room for its height.
    return u"QGroupBox { color: " % colors::text % u"; font-weight: normal; border: 1px solid " %
           colors::border % u"; border-radius: " % px(corner_radius) % u"; margin-top: " % px(margin_top) %
           u"; padding-top: " % px(padding_top) % u"; background-color: " % colors::panel %
           u"; } QGroupBox::title { subcontrol-origin: margin; left: 12px; padding: 0 " % px(title_padding) %
           u" 0 " % px(title_padding) % u"; color: " % colors::secondary_text % u"; }";
}

QString check_box_sheet(QLatin1StringView colour, QLatin1StringView unchecked_border)
{
    return u"QCheckBox { color: " % colour %
           u"; font-size: 13px; padding: 6px 0; spacing: 10px; }"
           u" QCheckBox::indicator { width: 16px; height: 16px; }"
           u" QCheckBox::indicator:unchecked { background-color: " %
           colors::border % u"; border: 1px solid " % unchecked_border %
           u"; border-radius: 3px; }"
           u" QCheckBox::indicator:checked { background-color: " %
           colour % u"; border: 1px solid " % colour % u"; border-radius: 3px; }";
}
