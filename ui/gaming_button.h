#pragma once

#include <QPushButton>

// Push button with a primary, danger or secondary look chosen by a type word.
class GamingButton final : public QPushButton {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GamingButton)

public:
    explicit GamingButton(const QString &text, const QString &button_type = QStringLiteral("primary"));

    // Replaces the whole style sheet by the one for the current button_type.
    void apply_style();

    QString button_type;

protected:
    void paintEvent(QPaintEvent *event) override;
};
