#pragma once

#include "download/speed_text.h"

#include <QElapsedTimer>
#include <QLabel>

// The speed, time left and part count of a running batch as one plain line
// (SpeedText on a steady clock). Whatever runs a batch feeds it.
class SpeedLine final : public QLabel {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SpeedLine)

public:
    explicit SpeedLine(QWidget *parent = nullptr);

    // A batch of total_parts starts; the line is empty until something is known.
    void begin(int total_parts);
    // done of total bytes (total 0 or less while unknown) of part n, from 1.
    void sample(qint64 done, qint64 total, int part);
    void clear();

private:
    SpeedText speed;
    QElapsedTimer clock;
};
