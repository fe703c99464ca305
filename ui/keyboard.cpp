/*
 * Puts an event filter on a button that sees its key presses first and turns Return or Enter into
 * click().
 */
#include "ui/keyboard.h"

#include <QAbstractButton>
#include <QEvent>
#include <QKeyEvent>

namespace {

class ReturnPresses final : public QObject {
public:
    explicit ReturnPresses(QAbstractButton *button)
        : QObject(button)
        , button(button)
    {
        // The filter is also the button's child, so it is deleted with it.
        button->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
            return false;
        // A held key presses once, not once per repeat.
        if (!key->isAutoRepeat() && button->isEnabled())
            button->click();
        // Repeats and ignored presses are consumed too, so they go no further.
        return true;
    }

private:
    QAbstractButton *button;
};

} // namespace

void press_on_return(QAbstractButton *button)
{
    new ReturnPresses(button);
}
