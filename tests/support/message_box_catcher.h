#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QTimer>

#include <functional>

// What a modal message box showed.
struct CapturedBox {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    Qt::TextFormat text_format = Qt::AutoText;
    QMessageBox::StandardButtons buttons;
    QPointer<QWidget> parent;
    bool had_parent = false;
};

// Watches for message boxes while the test runs, records each one and
// answers it: with the next queued answer, otherwise with its escape button
// (OK for a one-button box, No for a question).
class MessageBoxCatcher final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MessageBoxCatcher)

public:
    explicit MessageBoxCatcher(QObject *parent = nullptr);

    void answer_next_with(QMessageBox::StandardButton button) { answers.enqueue(button); }
    // Leave boxes open (for tests that look at a box while it is up).
    void set_answering(bool on) { answering = on; }

    QList<CapturedBox> boxes;
    // Called once per box when it is first seen, before it is answered.
    std::function<void(QMessageBox *)> on_box_shown;

private:
    void poll();

    QTimer timer;
    QQueue<QMessageBox::StandardButton> answers;
    QList<QPointer<QMessageBox>> seen;
    bool answering = true;
};
