#pragma once

#include <QMessageBox>

// Shows a modal standard box whose text is plain text, never markup, and
// returns the button chosen. Use it for every box that may show outside text.
QMessageBox::StandardButton
show_message_box(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text,
                 QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                 QMessageBox::StandardButton default_button = QMessageBox::NoButton);
