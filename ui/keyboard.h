#pragma once

class QAbstractButton;

// Return and Enter press the button as space does. Outside a dialog a push
// button ignores both; inside one they would press the dialog's default
// button instead of the one that has the focus.
void press_on_return(QAbstractButton *button);
