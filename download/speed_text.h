#pragma once

#include "base/rate_meter.h"

#include <QString>
#include <QtGlobal>

#include <chrono>
#include <optional>

// A speed for people, such as "2.5 MB/s".
QString speed_text(double bytes_per_second);

// The line under the MB line while a batch runs, worked out without widgets:
// "{speed}/s · about {time} left" for the part under way, then "{n} of {m}
// parts" for the batch. It changes at most once per refresh_interval.
class SpeedText {
public:
    static constexpr std::chrono::milliseconds refresh_interval{500};

    // A batch of parts starts: nothing is known yet.
    void begin(int parts);
    // done of total bytes of part (from 1) at now (a steady clock); total
    // is 0 or less while unknown. The line to show when it is due and
    // differs from the one on show; nothing otherwise.
    std::optional<QString> sample(std::chrono::milliseconds now, qint64 done, qint64 total, int part);
    // Nothing is on show any more.
    void clear();

private:
    QString text_for(qint64 done, qint64 total) const;

    RateMeter meter;
    int parts = 0;
    int part = 0;
    std::optional<std::chrono::milliseconds> shown_at;
    QString shown;
};
