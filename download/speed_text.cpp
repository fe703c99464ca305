/*
 * Turns byte counts into a throttled status line: sample() feeds the meter, text_for() builds the
 * text from the meter's rate and the part numbers, and a text is returned only when due and
 * changed.
 */
#include "download/speed_text.h"

#include "download/part_naming.h"

#include <QStringBuilder>
#include <QStringList>

#include <cmath>

QString speed_text(double bytes_per_second)
{
    return format_bytes(qint64(std::max(0.0, bytes_per_second))) % u"/s";
}

void SpeedText::begin(int part_count)
{
    // clear() zeroes parts, so the new count is set after it.
    clear();
    parts = part_count;
}

std::optional<QString> SpeedText::sample(std::chrono::milliseconds now, qint64 done, qint64 total,
                                         int part_number)
{
    // Another part's bytes say nothing about this one's speed.
    if (part_number != part)
        meter.clear();
    part = part_number;
    meter.add(now, done);
    // The meter already has this sample, so a skipped refresh loses no measurement.
    if (shown_at && now - *shown_at < refresh_interval)
        return std::nullopt;
    QString text = text_for(done, total);
    // Leaves shown_at alone, so the next differing text need not wait another 500 ms.
    if (text == shown)
        return std::nullopt;
    shown_at = now;
    shown = text;
    return text;
}

QString SpeedText::text_for(qint64 done, qint64 total) const
{
    QStringList pieces;
    if (const std::optional<double> rate = meter.bytes_per_second()) {
        QString speed = speed_text(*rate);
        if (total > 0 && *rate >= 1.0 && done <= total) {
            // Rounded up: 1000 bytes left at 300 bytes/s is 3.33 s, passed on as 4.
            const auto left = std::chrono::seconds(qint64(std::ceil(double(total - done) / *rate)));
            speed = speed % u" \u00B7 " % time_left_text(left);
        }
        pieces.append(speed);
    }
    if (parts > 0 && part > 0)
        pieces.append(QString::number(part) % u" of " % QString::number(parts) % u" parts");
    return pieces.join(QStringLiteral(" \u00B7 "));
}

void SpeedText::clear()
{
    meter.clear();
    parts = 0;
    part = 0;
    shown_at.reset();
    shown.clear();
}
