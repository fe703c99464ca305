#pragma once

#include <QString>
#include <QtGlobal>

#include <chrono>
#include <deque>
#include <optional>

// The speed of a transfer, smoothed over its last few seconds: fed the
// running byte count with the time it was reached, it answers with the bytes
// per second across the samples of the window.
class RateMeter {
public:
    using Clock = std::chrono::milliseconds;

    static constexpr Clock default_window{5000};
    // Less than this between the oldest and the newest sample says nothing yet.
    static constexpr Clock least_span{1000};

    explicit RateMeter(Clock window = default_window);

    // bytes: the count so far, at time (any steady clock). A count below
    // the last one starts the meter again from this sample.
    void add(Clock time, qint64 bytes);
    // Bytes per second; nothing while the samples span less than least_span.
    std::optional<double> bytes_per_second() const;
    void clear();

private:
    struct Sample {
        Clock time;
        qint64 bytes;
    };

    const Clock window;
    // Kept at least a tenth of a second apart, so a fast stream of reports
    // holds a few dozen; newest holds the latest report in any case.
    std::deque<Sample> samples;
    std::optional<Sample> newest;
};

// The time a remaining span takes, in words: "less than a minute left",
// "about 3 min left", "about 2 h 10 min left"; empty for a negative span.
QString time_left_text(std::chrono::seconds left);
