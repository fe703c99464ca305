/*
 * A repeating timer looks through the top-level widgets for visible message boxes, records each
 * new one and then presses one of its buttons. A modal box runs its own event loop, so the timer
 * still fires while the code that opened the box is blocked.
 */
#include "message_box_catcher.h"

#include <QAbstractButton>
#include <QApplication>

MessageBoxCatcher::MessageBoxCatcher(QObject *parent)
    : QObject(parent)
{
    timer.setInterval(10);
    connect(&timer, &QTimer::timeout, this, &MessageBoxCatcher::poll);
    timer.start();
}

void MessageBoxCatcher::poll()
{
    const auto widgets = QApplication::topLevelWidgets();
    for (QWidget *widget : widgets) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        if (!box || !box->isVisible())
            continue;
        // The entries are QPointers, which turn null when their box is destroyed, so a later box
        // at the same address counts as new.
        if (!seen.contains(box)) {
            seen.append(box);
            CapturedBox captured;
            captured.icon = box->icon();
            captured.title = box->windowTitle();
            captured.text = box->text();
            captured.text_format = box->textFormat();
            captured.buttons = box->standardButtons();
            captured.parent = box->parentWidget();
            captured.had_parent = box->parentWidget() != nullptr;
            boxes.append(captured);
            if (on_box_shown)
                on_box_shown(box);
        }
        if (!answering)
            continue;
        QAbstractButton *button = nullptr;
        // A queued answer is used up even when the box has no such button.
        if (!answers.isEmpty())
            button = box->button(answers.dequeue());
        if (!button)
            button = box->escapeButton();
        if (!button && !box->buttons().isEmpty())
            button = box->buttons().constFirst();
        if (button)
            button->click();
        else
            box->reject();
    }
}
