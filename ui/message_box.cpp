/*
 * Runs a modal box built on the stack and translates the clicked button into its standard value.
 */
#include "ui/message_box.h"

QMessageBox::StandardButton show_message_box(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                                             const QString &text, QMessageBox::StandardButtons buttons,
                                             QMessageBox::StandardButton default_button)
{
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    if (default_button != QMessageBox::NoButton)
        box.setDefaultButton(default_button);
    // Closing a Yes/No question without choosing counts as No.
    if (buttons.testFlag(QMessageBox::No))
        box.setEscapeButton(QMessageBox::No);
    box.exec();
    auto *clicked = box.clickedButton();
    // No button is recorded when the box is closed and has none to stand for escape; the caller
    // then gets NoButton.
    return clicked ? box.standardButton(clicked) : QMessageBox::NoButton;
}
