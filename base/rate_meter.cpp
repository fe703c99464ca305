#include "base/rate_meter.h"

#include <QStringBuilder>

namespace {

constexpr RateMeter::Clock sample_spacing{100};

} // namespace

RateMeter::RateMeter(Clock window)
    : window(window)
{}

void RateMeter::add(Clock time, qint64 bytes)
{
    if (newest && (bytes < newest->bytes || time < newest->time))
        clear();
    newest = Sample{time, bytes};
    if (samples.empty() || time - samples.back().time >= sample_spacing)
        samples.push_back(*newest);
    // One sample at or beyond the window's start stays, so that the span
    // measured covers the whole window once there is one.
    while (samples.size() > 1 && time - samples[1].time >= window)
        samples.pop_front();
}

std::optional<double> RateMeter::bytes_per_second() const
{
    if (samples.empty() || !newest)
        return std::nullopt;
    const Sample &oldest = samples.front();
    const Clock span = newest->time - oldest.time;
    if (span < least_span)
        return std::nullopt;
    return double(newest->bytes - oldest.bytes) * 1000.0 / double(span.count());
}

void RateMeter::clear()
{
    samples.clear();
    newest.reset();
}

QString time_left_text(std::chrono::seconds left)
{
    using namespace std::chrono;
    if (left < 0s)
        return {};
    if (left < 60s)
        return QStringLiteral("less than a minute left");
    // Rounded to the nearest minute: 59 min 40 s reads as "about 1 h".
    const qint64 minutes = (left.count() + 30) / 60;
    if (minutes < 60)
        return u"about " % QString::number(minutes) % u" min left";
    const qint64 hours = minutes / 60;
    const qint64 rest = minutes % 60;
    if (rest == 0)
        return u"about " % QString::number(hours) % u" h left";
    return u"about " % QString::number(hours) % u" h " % QString::number(rest) % u" min left";
}
