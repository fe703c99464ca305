/*
 * Draws push buttons in a primary, danger or secondary look. The constructor stores the type word
 * and applies the matching style sheet; paintEvent() then lets the style draw the face from that
 * sheet and adds a focus ring on top. Both steps read button_type, so whoever changes it must call
 * apply_style() afterwards, or the ring follows the new type while the face keeps the old one.
 */
#include "ui/gaming_button.h"

#include "ui/colors.h"
#include "ui/style.h"

#include <QFont>
#include <QPainter>
#include <QStyleOptionButton>
#include <QStylePainter>

namespace {

QString primary_sheet()
{
    // Later state rules win over earlier ones of equal weight, so :pressed has to follow :hover: a
    // pressed button normally lies under the pointer too. Radius and padding carry over from the
    // first rule.
    return u"QPushButton { background-color: " % colors::accent % u"; color: " % colors::on_accent %
           u"; border: none; border-radius: 6px; padding: 10px 18px; }"
           u" QPushButton:hover { background-color: " %
           colors::accent_hover %
           u"; }"
           u" QPushButton:pressed { background-color: " %
           colors::accent_pressed %
           u"; }"
           u" QPushButton:disabled { background-color: " %
           colors::border % u"; color: " % colors::muted_text % u"; }";
}

QString danger_sheet()
{
    return u"QPushButton { background-color: " % colors::border % u"; color: " % colors::danger_text %
           u"; border: 1px solid " % colors::border_strong %
           u"; border-radius: 6px; padding: 10px 18px; }"
           u" QPushButton:hover { background-color: " %
           colors::border_strong % u"; color: " % colors::danger_text_hover %
           u"; }"
           u" QPushButton:pressed { background-color: " %
           colors::pressed % u"; }";
}

QString secondary_sheet()
{
    return u"QPushButton { background-color: " % colors::border % u"; color: " % colors::text %
           u"; border: 1px solid " % colors::border_strong %
           u"; border-radius: 6px; padding: 10px 18px; }"
           u" QPushButton:hover { background-color: " %
           colors::border_strong %
           u"; }"
           u" QPushButton:pressed { background-color: " %
           colors::pressed % u"; }";
}

} // namespace

GamingButton::GamingButton(const QString &text, const QString &button_type)
    : QPushButton(text)
    , button_type(button_type)
{
    setMinimumHeight(42);
    setFont(segoe_ui(11, QFont::Medium));
    apply_style();
}

void GamingButton::apply_style()
{
    // Any word but these two, in exactly this case, gives the secondary look.
    if (button_type == u"primary")
        setStyleSheet(primary_sheet());
    else if (button_type == u"danger")
        setStyleSheet(danger_sheet());
    else
        setStyleSheet(secondary_sheet());
}

void GamingButton::paintEvent(QPaintEvent *event)
{
    Q_UNUSED(event)
    // As QPushButton paints itself, but without the style's own focus frame,
    // which would show inside the face beside the ring below.
    QStylePainter button_painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // Cleared after initStyleOption(), which would set the flag again from the button's real
    // state.
    option.state &= ~QStyle::State_HasFocus;
    button_painter.drawControl(QStyle::CE_PushButton, option);
    // Ends before the ring's painter begins, as a widget takes only one active painter at a time.
    button_painter.end();
    // A ring shows where the keyboard is once the window has been navigated
    // by key, never after a mouse click alone.
    if (!hasFocus() || !window()->testAttribute(Qt::WA_KeyboardFocusChange))
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // An accent ring would vanish against the primary button's accent face.
    const QColor ring(button_type == u"primary" ? colors::on_accent : colors::accent);
    painter.setPen(QPen(ring, 2));
    painter.setBrush(Qt::NoBrush);
    // The pen is 2 wide and centred on the path, so an inset of 1.5 puts the stroke 0.5 to 2.5
    // from the edge and nothing is clipped.
    painter.drawRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), 5, 5);
}
