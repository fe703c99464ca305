/*
 * Shows SpeedText's line on a label, which stays as it is when a sample returns nothing.
 */
#include "download/speed_line.h"

SpeedLine::SpeedLine(QWidget *parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    // One clock serves all batches: begin() does not restart it.
    clock.start();
}

void SpeedLine::begin(int total_parts)
{
    speed.begin(total_parts);
    setText(QString());
}

void SpeedLine::sample(qint64 done, qint64 total, int part)
{
    if (const auto text = speed.sample(std::chrono::milliseconds(clock.elapsed()), done, total, part))
        setText(*text);
}

void SpeedLine::clear()
{
    speed.clear();
    setText(QString());
}
