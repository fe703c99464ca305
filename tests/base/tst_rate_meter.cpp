/*
 * Tests the rate that RateMeter works out from timed byte counts and the wording of the time left.
 * Each _data slot fills a table, and Qt Test runs the slot of the matching name once per row.
 * Times are passed in as numbers, so nothing waits for a real clock.
 */
#include "base/rate_meter.h"

#include <QTest>

#include <optional>
#include <utility>

using Samples = QList<std::pair<qint64, qint64>>; // (ms, bytes so far)
// Lets the type travel through the test table, which stores its cells as meta-type values.
Q_DECLARE_METATYPE(Samples)
Q_DECLARE_METATYPE(std::optional<double>)

namespace {

// Every second for seconds, starting at from_ms with from_bytes, at rate bytes a second.
Samples steady(qint64 from_ms, qint64 from_bytes, int seconds, qint64 rate)
{
    Samples samples;
    // The end is included: steady(0, 0, 5, 100) gives six samples, from 0 to 5000 ms and 0 to 500
    // bytes.
    for (int i = 0; i <= seconds; ++i)
        samples.append({from_ms + i * 1000, from_bytes + i * rate});
    return samples;
}

} // namespace

class TestRateMeter final : public QObject {
    Q_OBJECT

private slots:
    void bytes_per_second_data();
    void bytes_per_second();
    void time_left_data();
    void time_left();
};

void TestRateMeter::bytes_per_second_data()
{
    QTest::addColumn<Samples>("samples");
    QTest::addColumn<std::optional<double>>("expected");

    QTest::addRow("no sample") << Samples{} << std::optional<double>();
    QTest::addRow("one sample") << Samples{{0, 500}} << std::optional<double>();
    QTest::addRow("under a second apart") << Samples{{0, 0}, {999, 999}} << std::optional<double>();
    QTest::addRow("a second apart") << Samples{{0, 0}, {1000, 2000}} << std::optional(2000.0);
    // 4000 bytes in 2000 ms give 2000 a second. Ending at the sample of 1990 ms instead would give
    // about 503.
    QTest::addRow("reports closer than the spacing count by the newest")
        << Samples{{0, 0}, {20, 20}, {40, 40}, {1990, 1000}, {2000, 4000}} << std::optional(2000.0);
    // From 5000 ms (500 bytes) to 10000 ms (5500 bytes) makes 1000 a second; the whole run would
    // average 550.
    QTest::addRow("only the last five seconds count")
        << steady(0, 0, 5, 100) + steady(6000, 1500, 4, 1000) << std::optional(1000.0);
    // The drop from 8000 to 10 discards the older samples, and the single one left gives no rate.
    QTest::addRow("a falling count starts again")
        << Samples{{0, 0}, {2000, 8000}, {2500, 10}} << std::optional<double>();
    QTest::addRow("then measures from there")
        << Samples{{0, 0}, {2000, 8000}, {2500, 10}, {3500, 510}} << std::optional(500.0);
    // Zero is a measured rate, unlike the empty value for too few samples.
    QTest::addRow("a stall reads as zero") << Samples{{0, 700}, {3000, 700}} << std::optional(0.0);
}

void TestRateMeter::bytes_per_second()
{
    QFETCH(Samples, samples);
    QFETCH(std::optional<double>, expected);
    RateMeter meter;
    for (const auto &[ms, bytes] : samples)
        meter.add(RateMeter::Clock(ms), bytes);
    QCOMPARE(meter.bytes_per_second(), expected);
    meter.clear();
    QCOMPARE(meter.bytes_per_second(), std::optional<double>());
}

void TestRateMeter::time_left_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");

    QTest::addRow("negative") << qint64(-1) << "";
    QTest::addRow("none") << qint64(0) << "less than a minute left";
    QTest::addRow("59 s") << qint64(59) << "less than a minute left";
    QTest::addRow("60 s") << qint64(60) << "about 1 min left";
    // From one minute up, the time is rounded to the nearest minute: 89 s gives 1 and 90 s gives
    // 2.
    QTest::addRow("89 s rounds down") << qint64(89) << "about 1 min left";
    QTest::addRow("90 s rounds up") << qint64(90) << "about 2 min left";
    QTest::addRow("3 min") << qint64(180) << "about 3 min left";
    QTest::addRow("59 min 29 s") << qint64(3569) << "about 59 min left";
    // Rounding comes before the split into hours: 59.5 minutes become 60, shown as 1 h without a
    // minutes part.
    QTest::addRow("59 min 30 s is an hour") << qint64(3570) << "about 1 h left";
    QTest::addRow("2 h 10 min") << qint64(7800) << "about 2 h 10 min left";
    // 93660 s are 1561 minutes, or 26 h 1 min; hours are not turned into days.
    QTest::addRow("26 h 1 min") << qint64(93660) << "about 26 h 1 min left";
}

void TestRateMeter::time_left()
{
    QFETCH(qint64, seconds);
    QFETCH(QString, text);
    QCOMPARE(time_left_text(std::chrono::seconds(seconds)), text);
}

QTEST_GUILESS_MAIN(TestRateMeter)
#include "tst_rate_meter.moc"
