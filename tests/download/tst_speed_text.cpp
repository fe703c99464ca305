/*
 * Checks how a byte rate is written and walks one SpeedText through a batch of three parts. Its
 * samples form a single sequence with rising times, so each expected line depends on the calls
 * before it; nullopt means there is no new line to show.
 */
#include "download/speed_text.h"

#include <QTest>

#include <optional>

using std::chrono::milliseconds;

namespace {

constexpr qint64 mib = 1024 * 1024;

} // namespace

class TestSpeedText final : public QObject {
    Q_OBJECT

private slots:
    void speed_data();
    void speed();
    void line_through_a_batch();
};

void TestSpeedText::speed_data()
{
    QTest::addColumn<double>("bytes_per_second");
    QTest::addColumn<QString>("text");
    QTest::addRow("none") << 0.0 << "0 B/s";
    QTest::addRow("bytes") << 512.0 << "512.0 B/s";
    // The units step by 1024, yet are written MB.
    QTest::addRow("megabytes") << 2.5 * mib << "2.5 MB/s";
}

void TestSpeedText::speed()
{
    QFETCH(double, bytes_per_second);
    QFETCH(QString, text);
    QCOMPARE(speed_text(bytes_per_second), text);
}

void TestSpeedText::line_through_a_batch()
{
    const qint64 total = 300 * mib;
    SpeedText line;
    line.begin(3);
    // The speed is unknown at first: only the part count shows.
    QCOMPARE(line.sample(milliseconds(0), 0, total, 1), std::optional(QStringLiteral("1 of 3 parts")));
    // In this run a part's speed appears after its first second: nothing new at 600 ms, a rate at
    // 1000 ms.
    QCOMPARE(line.sample(milliseconds(600), mib / 2, total, 1), std::nullopt);
    // 1 MiB/s with 299 MiB to go.
    QCOMPARE(line.sample(milliseconds(1000), mib, total, 1),
             std::optional(QStringLiteral("1.0 MB/s \u00B7 about 5 min left \u00B7 1 of 3 parts")));
    // At most twice a second, whatever changed.
    QCOMPARE(line.sample(milliseconds(1499), 2 * mib, total, 1), std::nullopt);
    // 3 MiB in 2 s is 1.5 per second; the remaining 297 MiB take 198 s, or 3.3 minutes.
    QCOMPARE(line.sample(milliseconds(2000), 3 * mib, total, 1),
             std::optional(QStringLiteral("1.5 MB/s \u00B7 about 3 min left \u00B7 1 of 3 parts")));
    // A total not known yet: the speed alone.
    QCOMPARE(line.sample(milliseconds(3000), 4 * mib, 0, 1),
             std::optional(QStringLiteral("1.3 MB/s \u00B7 1 of 3 parts")));
    // The next part's speed starts from nothing.
    QCOMPARE(line.sample(milliseconds(3500), 0, total, 2), std::optional(QStringLiteral("2 of 3 parts")));
    QCOMPARE(line.sample(milliseconds(4000), mib / 10, total, 2), std::nullopt);
    // Counted from this part's first sample at 3500 ms: 2 MiB in one second, with 298 MiB left for
    // 149 s.
    QCOMPARE(line.sample(milliseconds(4500), 2 * mib, total, 2),
             std::optional(QStringLiteral("2.0 MB/s \u00B7 about 2 min left \u00B7 2 of 3 parts")));
    // A part ending within its minute.
    QCOMPARE(line.sample(milliseconds(5500), 250 * mib, 251 * mib, 2),
             std::optional(QStringLiteral("125.0 MB/s \u00B7 less than a minute left \u00B7 2 of 3 parts")));
    line.clear();
    // Once cleared, a sample yields no text.
    QCOMPARE(line.sample(milliseconds(5600), 0, total, 1), std::nullopt);
}

QTEST_GUILESS_MAIN(TestSpeedText)
#include "tst_speed_text.moc"
