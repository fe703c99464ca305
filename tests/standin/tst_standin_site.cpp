#include "base/error.h"
#include "catalogue/catalogue_file.h"
#include "catalogue/display_name.h"
#include "download/part_naming.h"
#include "download/partial_names.h"
#include "download/transfer.h"
#include "gamepage/cover_fetch.h"
#include "gamepage/link_extraction.h"
#include "install/archive_set.h"
#include "test_files.h"
#include "test_network.h"
#include "tools/standin_site/site_plan.h"
#include "tools/standin_site/standin_server.h"

#include <QElapsedTimer>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Small parts keep a download of each kind quick; an odd size ends inside one
// of the generator's 8-byte blocks.
constexpr qint64 part_size = 100'003;

QList<GameRecord> shipped_games()
{
    return read_catalogue(QStringLiteral(VEXLO_SOURCE_DIR "/resources/game_list.json")).games;
}

QByteArray generated_body(const StandinPart &part)
{
    // The buffer starts uninitialised, so read_part has to fill part.size bytes from offset 0 for
    // the comparisons to mean anything.
    QByteArray bytes(part.size, Qt::Uninitialized);
    read_part(part, 0, bytes.data(), part.size);
    return bytes;
}

} // namespace

// The stand-in site, driven through the application's own link, naming and
// transfer functions.
class TestStandinSite final : public QObject {
    Q_OBJECT

private slots:
    // Binding to port 0 lets the system choose a free port, so runs side by side do not collide.
    // The floor of 100 games matters because the loops over games would pass without checking
    // anything if the catalogue came back empty.
    void initTestCase()
    {
        prepare_loopback_network();
        QVERIFY(games.size() >= 100);
        QVERIFY(server.bind(0) > 0);
        server.start();
    }

    void every_game_yields_its_links()
    {
        for (const GameRecord &record : games) {
            const StandinGame *game = plan.game(record.name);
            QVERIFY2(game, qPrintable(record.name));
            // The expected list follows the order of the parts in the plan, and the comparison
            // below covers both order and count. That also keeps parts.at(i) in range in the loop
            // over the links.
            QStringList expected;
            for (const StandinPart &part : game->parts)
                expected.append(origin() % u"/f/" % QLatin1StringView(part.id) % u'#' % part.file_name);
            const QStringList links = extract_links(page_of(record.name), domain());
            QCOMPARE(links, expected);

            // The application takes the same parts as optional and gives each its own file.
            QSet<QString> names;
            for (qsizetype i = 0; i < links.size(); ++i) {
                const bool optional = link_is_optional(links.at(i));
                QCOMPARE(optional, game->parts.at(i).optional);
                names.insert(extract_filename(links.at(i), display_name(record.name), optional, domain()));
            }
            // A set drops duplicates, so fewer names than links means that two parts of one game
            // would be saved to the same file.
            QVERIFY2(names.size() == links.size(), qPrintable(record.name));
        }
    }

    void covers_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<CoverFetch::Outcome>("outcome");
        QTest::addRow("game with a cover")
            << QStringLiteral("ember-and-iron") << CoverFetch::Outcome::Picture;
        QTest::addRow("game without one")
            << QStringLiteral("no-cover-picture-demo") << CoverFetch::Outcome::NoImage;
    }

    void covers()
    {
        QFETCH(QString, path);
        QFETCH(CoverFetch::Outcome, outcome);
        const CoverFetch cover = fetch_cover(page_of(path));
        QCOMPARE(cover.outcome, outcome);
        // Only a found picture has bytes to compare; the other row ends with the check of its
        // outcome.
        if (outcome == CoverFetch::Outcome::Picture)
            QCOMPARE(cover.data, painted(path));
    }

    void part_downloads_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("index");           // into the page's links; -1 for the optional part, the last
        QTest::addColumn<QString>("first_error"); // what the first start ends with; empty when it completes
        QTest::addColumn<bool>("resumed_completes");
        QTest::addColumn<int>("at_least_ms");

        const QString no_error;
        // The name of the first shipped game doubles as its page path, so this row follows the
        // catalogue while the others name fixed demo games.
        QTest::addRow("first part of the first game") << games.first().name << 0 << no_error << false << 0;
        QTest::addRow("optional part") << QStringLiteral("ember-and-iron") << -1 << no_error << false << 0;
        QTest::addRow("part after a missing one")
            << QStringLiteral("missing-part-demo") << 1 << no_error << false << 0;
        // The expected error is matched as a part of the message, so the wording around "404" may
        // change.
        QTest::addRow("missing part")
            << QStringLiteral("missing-part-demo") << 0 << QStringLiteral("404") << false << 0;
        // This row alone goes on to a second start: the first must fail with bytes outstanding,
        // and the second must finish the same file.
        QTest::addRow("part cut off, then completed by a second start")
            << QStringLiteral("interrupted-part-demo") << 0 << QStringLiteral("bytes remaining") << true << 0;
        // Four pieces of a tenth of the rate each: the last one leaves after 0.3 s.
        QTest::addRow("slow part") << QStringLiteral("slow-part-demo") << 0 << no_error << false << 250;
    }

    void part_downloads()
    {
        QFETCH(QString, path);
        QFETCH(int, index);
        QFETCH(QString, first_error);
        QFETCH(bool, resumed_completes);
        QFETCH(int, at_least_ms);

        const StandinGame *game = plan.game(path);
        QVERIFY(game);
        // The same index picks the part and its link, which works because the page lists its links
        // in plan order. An index of -1 takes the last of both.
        const StandinPart &part = index < 0 ? game->parts.constLast() : game->parts.at(index);
        const QStringList links = extract_links(page_of(path), domain());
        const QString link = index < 0 ? links.constLast() : links.at(index);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString file =
            folder.filePath(extract_filename(link, display_name(path), link_is_optional(link), domain()));

        // The clock also covers the lookup of the direct link. The slow row asks for 250 ms, 50 ms
        // under the expected 0.3 s, and since this is only a lower bound a busy machine cannot
        // fail it.
        QElapsedTimer timer;
        timer.start();
        const QString direct = find_download_link(link);
        const QString error = error_of([&] { download_file(direct, file, domain(), {}, false, link); });
        // A row without an expected error needs an empty message; otherwise the message has to
        // contain the expected text.
        QVERIFY2(first_error.isEmpty() ? error.isEmpty() : error.contains(first_error), qPrintable(error));
        QVERIFY(timer.elapsed() >= at_least_ms);
        if (!first_error.isEmpty()) {
            // A failed start must leave nothing under the final name. What did arrive is looked
            // for under the partial name instead.
            QVERIFY(!QFile::exists(file));
            if (!resumed_completes)
                return;
            // Cut off half-way (the client keeps whole chunks of what came); the
            // second start asks for the rest only.
            const qint64 kept = QFileInfo(partial_file_path(file, link)).size();
            // Something must have been kept, or the second start would prove nothing about
            // resuming. Integer division rounds the upper bound down: a part of 100'003 bytes may
            // have kept 50'001 at most.
            QVERIFY2(kept > 0 && kept <= part.size / 2, qPrintable(QString::number(kept)));
            QVERIFY(download_file(find_download_link(link), file, domain(), {}, true, link));
        }
        // Downloads finished in one start and in two both end here. Comparing the whole content
        // also shows a resumed piece that was joined at the wrong offset.
        QCOMPARE(read_file(file), generated_body(part));
        QVERIFY(!QFile::exists(partial_file_path(file, link)));
    }

    // Every game's required parts are the volumes of one whole archive set,
    // and its optional part a whole archive, with checksums that hold.
    void parts_are_archive_sets()
    {
        const std::atomic_bool not_stopped = false;
        // A few games show it; all of them would only take longer.
        for (const StandinGame &game : plan.games().first(8)) {
            // The folder belongs to one game and is removed at the end of the round, so the sets
            // of different games do not mix or pile up.
            QTemporaryDir folder;
            QVERIFY(folder.isValid());
            QStringList required;
            QStringList optional;
            for (const StandinPart &part : game.parts) {
                const QString path = folder.filePath(part.file_name);
                QVERIFY(write_file(path, generated_body(part)));
                (part.optional ? optional : required).append(path);
            }
            // With two volumes or more, the check has to follow a set from one file into the next.
            QVERIFY(required.size() >= 2);
            for (const QStringList &set : {required, optional}) {
                const auto result = check_archive_set(set, not_stopped);
                const auto *fault = std::get_if<SetFault>(&result);
                QVERIFY2(!fault, qPrintable(game.path % u": " % (fault ? fault->reason : QString())));
                // std::get throws if the result holds a fault, so this line has to stay after the
                // check that leaves the test in that case.
                const CheckedSet &checked = std::get<CheckedSet>(result);
                QCOMPARE(checked.kind, ArchiveKind::rar5);
                QVERIFY(checked.declared_total > std::uint64_t(0));
                for (const ExpectedEntry &entry : checked.entries) {
                    // An entry's data may lie in several ranges, each in a volume of its own. The
                    // running checksum continues from range to range, while a range's own checksum
                    // starts again from 0. For an entry split over volumes 0 and 1, each piece is
                    // checked alone and then both together against the entry.
                    std::uint32_t crc = 0;
                    for (const DataRange &range : entry.ranges) {
                        const QByteArray bytes =
                            read_file(checked.volumes.at(range.volume))
                                .sliced(qsizetype(range.offset), qsizetype(range.length));
                        crc = crc32_update(crc, bytes.constData(), std::size_t(bytes.size()));
                        if (range.crc32)
                            QCOMPARE(*range.crc32,
                                     crc32_update(0, bytes.constData(), std::size_t(bytes.size())));
                    }
                    // Checksums are optional for ranges and entries alike, and an absent one is
                    // skipped.
                    if (entry.crc32)
                        QCOMPARE(*entry.crc32, crc);
                }
            }
        }
    }

private:
    // The cover is plain text, such as "cover of ember-and-iron". The server's callback and the
    // expected value both come from here, so the comparison is byte for byte.
    static QByteArray painted(const QString &path) { return "cover of " + path.toUtf8(); }

    QString origin() const { return server.origin(); }
    QString domain() const { return server.file_host_domain(); }
    QString page_of(const QString &path) const { return origin() % u'/' % path; }

    // Members are initialised in the order they are declared: the plan is built from games, and
    // the server from the plan. Reordering these three lines would use a member before it exists.
    const QList<GameRecord> games = shipped_games();
    const SitePlan plan{games, part_size};
    StandinServer server{plan, {.quiet = true}, [](const StandinGame &game) { return painted(game.path); }};
};

// The guiless main creates a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(TestStandinSite)
#include "tst_standin_site.moc"
