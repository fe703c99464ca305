/*
 * Runs DownloadThread against a loopback HTTP server and compares its messages, outcome, files on
 * disk and the requests the server saw. The usual path is the same: serve() registers a page and a
 * file for each link tail, plan_parts() turns the links into a plan, the worker runs it on its own
 * thread, and a Recorder gathers the signals on the test thread. Signals arrive through the event
 * loop, so a Recorder is connected before start() and results are read once the thread has ended.
 * Tests that need a precise moment make the server hold, cut or slow a reply, then stop, shut down
 * or destroy the worker while it waits.
 */
#include "download/download_thread.h"
#include "download/part_plan.h"
#include "download/partial_names.h"
#include "download/transfer.h"
#include "loopback_server.h"
#include "net/http_client.h"
#include "test_files.h"
#include "test_network.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The game name becomes the front of a required part's file name: "/page_alpha.bin" is saved as
// "Star Harbor_alpha.bin". An optional part named by its fragment keeps that name as it is.
constexpr auto game = "Star Harbor";
// Part links point at the loopback server, which stands for the file host.
const QString file_host = QStringLiteral("127.0.0.1");

using Sizes = QMap<QString, qint64>;
using Outcomes = QList<std::pair<bool, QString>>;

// The file body behind a part link: "/page_{key}..." resolves to
// "/files/{key}"; keys holding "big" stand for files above 1 MiB.
QString key_of(const QString &tail)
{
    // The fragment goes first, so "/page_one#a_same.bin" gives "one". The 5 is the length of
    // "page_"; a tail must contain that text, since without it indexOf returns -1 and four
    // characters would be cut off the front.
    QString key = tail.section(u'#', 0, 0);
    key.remove(0, key.indexOf(u"page_") + 5);
    return key;
}

// Size and pattern follow from the key alone, so a test can rebuild the expected bytes without
// asking the server. The 1'100'000 bytes lie above the 1'048'576 at which a file on disk starts to
// count as complete, and the 20'000 well below.
QByteArray body_of(const QString &key)
{
    return pattern(key.contains(u"big") ? 1'100'000 : 20'000, int(qHash(key) % 251));
}

// Serves the page and the file of every link tail; tails listed in
// `unresolved` get a page naming no address.
void serve(LoopbackServer &server, const QStringList &tails, const QStringList &unresolved = {})
{
    for (const QString &tail : tails) {
        const QString key = key_of(tail);
        // The route leaves out the fragment because HTTP clients do not send it, while
        // `unresolved` is compared with the whole tail, fragment included.
        const QString page = tail.section(u'#', 0, 0);
        if (unresolved.contains(tail)) {
            // Such a page leads the worker to "No download link found in page", and the file
            // behind it gets no route here.
            server.on(page, Reply::text("<p>gone</p>"));
            continue;
        }
        // The worker has to find the file's address inside this window.open call, so each download
        // costs two requests: the page, then the file.
        server.on(page, Reply::text("<script>window.open(\"" + server.url(u"/files/" % key).toUtf8() +
                                    "\")</script>"));
        server.on(u"/files/" % key, Reply::file(body_of(key)));
    }
}

// Collects the worker's signals on the test thread (queued) until its
// thread has ended.
class Recorder final {
public:
    struct Report {
        QString message;
        int progress;
        qint64 downloaded;
        qint64 total;
    };

    // Create it before the worker starts, or early signals are lost. The lambdas capture `this`,
    // so the object has to stay where it is; its QObject member already rules out copying. A test
    // declares it after the worker, which makes it go first.
    explicit Recorder(DownloadThread &worker)
    {
        QObject::connect(&worker, &DownloadThread::progress, &context,
                         [this](const QString &message, int progress, qint64 downloaded, qint64 total) {
                             reports.append({message, progress, downloaded, total});
                         });
        QObject::connect(&worker, &DownloadThread::finished, &context,
                         [this](bool success, const QString &message) {
                             outcomes.append({success, message});
                         });
        // QThread::finished is named in full because DownloadThread has a finished signal of its
        // own with a result. It is queued behind the earlier signals for the same context, so once
        // `ended` is true the reports and the outcome have arrived too.
        QObject::connect(&worker, &QThread::finished, &context, [this] { ended = true; });
    }

    // The messages, each run of one "Downloading" message shown once.
    QStringList script() const
    {
        // How many "Downloading" reports a file gives depends on its size and on where a transfer
        // breaks, so folding them makes the list comparable. Other messages are kept even when
        // repeated, so a doubled "Processing file" line would show up as a difference.
        QStringList lines;
        for (const Report &report : reports)
            if (!report.message.startsWith(u"Downloading ") || lines.isEmpty() ||
                lines.last() != report.message)
                lines.append(report.message);
        return lines;
    }
    // Counts the raw reports, with the repeats that script() folds, so a test can tell how many
    // chunks have been reported so far.
    int count(const QString &message) const
    {
        return int(std::count_if(reports.begin(), reports.end(),
                                 [&](const Report &report) { return report.message == message; }));
    }
    QList<Report> reports_of(const QString &message) const
    {
        QList<Report> matching;
        for (const Report &report : reports)
            if (report.message == message)
                matching.append(report);
        return matching;
    }

    // Filled and read on the test thread, so no lock is needed. New entries appear only while that
    // thread runs its event loop, which the QTRY macros do while they wait.
    QList<Report> reports;
    QList<std::pair<bool, QString>> outcomes;
    bool ended = false;

private:
    // The receiver of the connections. It lives on the thread that builds the Recorder, which
    // makes signals emitted on the worker thread queued. As the last member it is destroyed first,
    // which cuts the connections before the lists they write to are gone.
    QObject context;
};

} // namespace

// Qt Test calls the private slots in turn; a slot ending in _data supplies the rows for the slot
// of the same name. Each test makes its own folder and server, and the class has no fields, so the
// tests do not depend on one another's results.
class TestDownloadThread : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void message_sequences_data();
    void message_sequences();
    void completeness_is_judged_at_the_part_s_turn();
    void stop_during_transfer_after_a_partial_file();
    void stop_now_cuts_the_part_under_way_data();
    void stop_now_cuts_the_part_under_way();
    void second_link_of_one_name_keeps_off_the_first_s_partial_file();
    void names_stay_inside_the_folder();
    void own_partial_file_is_continued_data();
    void own_partial_file_is_continued();
    void shutdown_ends_without_finished();
    void shutdown_before_start_ends_without_a_signal();
    void destroyed_while_running();
    void overlapping_batches_in_one_folder();
    void handler_gets_every_report_before_the_end();
    void reports_are_handed_over_on_every_way_out_data();
    void reports_are_handed_over_on_every_way_out();
    void overlong_link_fragment_fails_at_once();
    void batch_shares_one_connection_data();
    void batch_shares_one_connection();
};

void TestDownloadThread::initTestCase()
{
    // Qt Test runs this slot once before the tests, so the network setup is in place before the
    // first server or worker exists.
    prepare_loopback_network();
}

// Each row gives the input of one batch and everything it should report. The values of a row must
// follow the order of the columns, as QTest matches them by position and type.
void TestDownloadThread::message_sequences_data()
{
    QTest::addColumn<QStringList>("tails");
    // One flag per link, true for an optional part. The list may be shorter than the links.
    QTest::addColumn<QList<bool>>("flags");
    QTest::addColumn<QStringList>("unresolved");
    // File names with the sizes to create before the start; their content is filler.
    QTest::addColumn<Sizes>("on_disk");
    QTest::addColumn<bool>("stop_first");
    // The expected messages as Recorder::script() returns them. message_sequences() also derives
    // the expected page requests and file contents from this list.
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("outcome");

    const QString alpha = QStringLiteral("Star Harbor_alpha.bin");
    const QString beta = QStringLiteral("Star Harbor_beta.bin");
    const QString no_link = QStringLiteral("Error finding download link: No download link found in page");

    // A batch with nothing to do still ends with a finished signal, and it counts as a success.
    QTest::addRow("empty list") << QStringList() << QList<bool>() << QStringList() << Sizes() << false
                                << QStringList() << true << "Successfully downloaded 0 files!";
    // The stop is given before start() and must still hold when the thread runs: no turn begins,
    // so the script is empty and no page is fetched.
    QTest::addRow("stop before start")
        << QStringList{"/page_alpha.bin"} << QList<bool>() << QStringList() << Sizes() << true
        << QStringList() << false << "Download stopped. 0 files completed, 0 files partial.";
    // 1'048'577 bytes is one more than 1 MiB, the smallest size that is skipped. The skipped file
    // counts in the total, hence 2 files.
    QTest::addRow("skip a file above 1 MiB, then download")
        << QStringList{"/page_alpha.bin", "/page_beta.bin"} << QList<bool>() << QStringList()
        << Sizes{{alpha, 1'048'577}} << false
        << QStringList{"Processing file 1/2...", "Skipping " % alpha % " - already complete",
                       "Processing file 2/2...", "Downloading " % beta, "Downloaded: " % beta}
        << true << "Successfully downloaded 2 files!";
    // The limit itself is not enough: 1'048'576 bytes are replaced by the 20'000 bytes the server
    // has for this key.
    QTest::addRow("a file of exactly 1 MiB is downloaded again")
        << QStringList{"/page_alpha.bin"} << QList<bool>() << QStringList() << Sizes{{alpha, 1'048'576}}
        << false << QStringList{"Processing file 1/1...", "Downloading " % alpha, "Downloaded: " % alpha}
        << true << "Successfully downloaded 1 files!";
    // The link is looked up before the file on disk counts. So alpha, with 2'000'000 bytes
    // present, fails like beta when its page names no address.
    QTest::addRow("every file fails, a complete one too")
        << QStringList{"/page_alpha.bin", "/page_beta.bin"} << QList<bool>()
        << QStringList{"/page_alpha.bin", "/page_beta.bin"} << Sizes{{alpha, 2'000'000}} << false
        << QStringList{"Processing file 1/2...", "Failed: " % alpha % " - " % no_link,
                       "Processing file 2/2...", "Failed: " % beta % " - " % no_link}
        << false << "Download finished with errors. 0 files completed, 2 files failed.";
    // A failed part does not end the batch: beta still gets its turn, and the outcome is false
    // with both counts.
    QTest::addRow("one file fails, the other downloads")
        << QStringList{"/page_alpha.bin", "/page_beta.bin"} << QList<bool>() << QStringList{"/page_alpha.bin"}
        << Sizes() << false
        << QStringList{"Processing file 1/2...", "Failed: " % alpha % " - " % no_link,
                       "Processing file 2/2...", "Downloading " % beta, "Downloaded: " % beta}
        << false << "Download finished with errors. 1 files completed, 1 files failed.";
    // The first part is optional and keeps the name Bonus_Pack.zip. The second has no flag and is
    // required, so "Extra" in Extra_Maps.zip gives way to the game name.
    QTest::addRow("fewer flags than links: the rest are required")
        << QStringList{"/page_bonus#Bonus_Pack.zip", "/page_maps#Extra_Maps.zip"} << QList<bool>{true}
        << QStringList() << Sizes() << false
        << QStringList{"Processing file 1/2...",           "Downloading Bonus_Pack.zip",
                       "Downloaded: Bonus_Pack.zip",       "Processing file 2/2...",
                       "Downloading Star Harbor_Maps.zip", "Downloaded: Star Harbor_Maps.zip"}
        << true << "Successfully downloaded 2 files!";
    // The second link of a name is neither fetched, nor written over the
    // first's file, nor taken for complete; each such link counts as failed.
    const QString same = QStringLiteral("Star Harbor_same.bin");
    const QString same_name_failure =
        "Failed: " % same % " - another part of this batch has the same file name";
    // Both sizes matter. A small first file would be fetched again and overwritten if only size
    // were checked, and a big one, for example from "/page_big1#a_same.bin", would pass as already
    // complete for the second link.
    for (const char *size : {"", "big"}) {
        QTest::addRow("two links, one name, %s: the second fails", *size ? "above 1 MiB" : "below 1 MiB")
            << QStringList{u"/page_" % QLatin1StringView(size) % u"1#a_same.bin",
                           u"/page_" % QLatin1StringView(size) % u"2#b_same.bin"}
            << QList<bool>() << QStringList() << Sizes() << false
            << QStringList{"Processing file 1/2...", "Downloading " % same, "Downloaded: " % same,
                           "Processing file 2/2...", same_name_failure}
            << false << "Download finished with errors. 1 files completed, 1 files failed.";
    }
    // The name stays with the first link even when that link fails, so the second is refused and
    // not tried in its place.
    QTest::addRow("two links, one name, both fail: two failures")
        << QStringList{"/page_1#a_same.bin", "/page_2#b_same.bin"} << QList<bool>()
        << QStringList{"/page_1#a_same.bin"} << Sizes() << false
        << QStringList{"Processing file 1/2...", "Failed: " % same % " - " % no_link,
                       "Processing file 2/2...", same_name_failure}
        << false << "Download finished with errors. 0 files completed, 2 files failed.";
    // The same link twice is no clash of names. The second turn finds 1'100'000 bytes and skips,
    // and the outcome counts the file once: 1 files, not 2.
    QTest::addRow("one link twice: the second skips the first's large file")
        << QStringList{"/page_big1#a_same.bin", "/page_big1#a_same.bin"} << QList<bool>() << QStringList()
        << Sizes() << false
        << QStringList{"Processing file 1/2...", "Downloading " % same, "Downloaded: " % same,
                       "Processing file 2/2...", "Skipping " % same % " - already complete"}
        << true << "Successfully downloaded 1 files!";
}

// Runs one row: prepares server and folder, lets the worker finish, then checks messages, page
// requests and file contents against the row's script.
void TestDownloadThread::message_sequences()
{
    QFETCH(QStringList, tails);
    QFETCH(QList<bool>, flags);
    QFETCH(QStringList, unresolved);
    QFETCH(Sizes, on_disk);
    QFETCH(bool, stop_first);
    QFETCH(QStringList, script);
    QFETCH(bool, success);
    QFETCH(QString, outcome);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    QVERIFY(server.is_running());
    // Tails in `unresolved` must be spelled exactly as in `tails`, or they are served as normal
    // links.
    serve(server, tails, unresolved);
    for (auto it = on_disk.cbegin(); it != on_disk.cend(); ++it)
        QVERIFY(write_file(dir.filePath(it.key()), QByteArray(it.value(), 'x')));

    QStringList links;
    for (const QString &tail : tails)
        links.append(server.url(tail));
    DownloadThread worker(plan_parts(links, flags, QString::fromLatin1(game), dir.path(), file_host),
                          file_host);
    Recorder recorder(worker);
    // Called before start() on purpose, so the row also proves that starting the thread does not
    // clear the stop.
    if (stop_first)
        worker.stop();
    worker.start();
    // Waits with the event loop running, which delivers the queued signals; a blocking wait alone
    // would leave the recorder empty.
    QTRY_VERIFY_WITH_TIMEOUT(recorder.ended, 20'000);

    QCOMPARE(recorder.script(), script);
    // The whole list is compared, so a second finished signal would fail the row as surely as a
    // wrong message.
    QCOMPARE(recorder.outcomes, (Outcomes{{success, outcome}}));
    // A page is fetched for every turn, also for a file then skipped, but
    // not for a name another link of the batch has.
    qsizetype pages = 0;
    // Adds 1 for each request whose path starts with "/page_" and 0 for the file requests.
    for (const RecordedRequest &request : server.requests())
        pages += request.path.startsWith("/page_");
    // For two links of one name this expects 2 turns minus 1 refusal, so 1 page. For the skipped
    // alpha and the downloaded beta it expects 2.
    QCOMPARE(
        pages,
        script.filter(QStringLiteral("Processing file ")).size() -
            script.filter(QStringLiteral(" - another part of this batch has the same file name")).size());

    // Each file holds the bytes of the last link that downloaded it, and
    // that link's partial file is gone.
    QMap<QString, QByteArray> expected_files;
    // Starts at -1 so that the first "Processing file" line makes it 0, the index of the first
    // link. A "Downloaded" line then belongs to the link of the current turn.
    qsizetype turn = -1;
    for (const QString &line : script) {
        if (line.startsWith(u"Processing file ")) {
            ++turn;
        } else if (line.startsWith(u"Downloaded: ")) {
            // "Downloaded: " is 12 characters long; what follows is the file name in the folder.
            const QString path = dir.filePath(line.sliced(12));
            // A later download to the same path replaces the earlier entry, so the last writer's
            // body is the one expected.
            expected_files.insert(path, body_of(key_of(tails.at(turn))));
            QVERIFY(!QFile::exists(partial_file_path(path, links.at(turn))));
        }
    }
    for (auto it = expected_files.cbegin(); it != expected_files.cend(); ++it)
        QCOMPARE(read_file(it.key()), it.value());
}

// The plan notes which files look complete when it is made, but the worker must look again at each
// part's turn, since the folder can change in between.
void TestDownloadThread::completeness_is_judged_at_the_part_s_turn()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    const QStringList tails{"/page_alpha.bin", "/page_beta.bin"};
    serve(server, tails);
    const QString alpha = QStringLiteral("Star Harbor_alpha.bin");
    const QString beta = QStringLiteral("Star Harbor_beta.bin");
    QVERIFY(write_file(dir.filePath(alpha), pattern(2'000'000)));
    const PartPlan plan = plan_parts({server.url(tails.at(0)), server.url(tails.at(1))}, {},
                                     QString::fromLatin1(game), dir.path(), file_host);
    // The fallback of -1 turns an empty value into a failed comparison, as no file has that size.
    QCOMPARE(plan.at(0).complete_size.value_or(-1), 2'000'000);
    QVERIFY(!plan.at(1).complete_size);
    // Between planning and the start the complete file goes and the other appears.
    QVERIFY(QFile::remove(dir.filePath(alpha)));
    // With 2'000'000 bytes in place before the start, beta is above 1 MiB at its turn and is
    // skipped, though the plan knew nothing of it.
    QVERIFY(write_file(dir.filePath(beta), pattern(2'000'000)));

    DownloadThread worker(plan, file_host);
    Recorder recorder(worker);
    worker.start();
    QTRY_VERIFY_WITH_TIMEOUT(recorder.ended, 20'000);
    QCOMPARE(recorder.script(),
             (QStringList{"Processing file 1/2...", "Downloading " % alpha, "Downloaded: " % alpha,
                          "Processing file 2/2...", "Skipping " % beta % " - already complete"}));
    // The 20'000 bytes from the server show that alpha was really fetched, not taken as complete
    // from the plan.
    QCOMPARE(read_file(dir.filePath(alpha)), body_of(QStringLiteral("alpha.bin")));
}

// stop() lets the part under way finish and starts no further one. This test also covers how parts
// are counted: a broken first part stays partial while the second goes from partial to completed.
void TestDownloadThread::stop_during_transfer_after_a_partial_file()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    const QStringList tails{"/page_cut.bin", "/page_slow.bin"};
    serve(server, tails);
    Reply cut = Reply::file(pattern(50'000, 1));
    // The connection ends after 20'000 of 50'000 bytes, which fails the part and leaves a partial
    // file behind.
    cut.cut_off_after = 20'000;
    server.on("/files/cut.bin", cut);
    Reply slow = Reply::file(pattern(100'000, 2));
    // 16384 bytes are two chunks of 8192, so two reports arrive and then the transfer stands still
    // until release().
    slow.pause_after = 16384;
    server.on("/files/slow.bin", slow);

    DownloadThread worker(plan_parts({server.url(tails.at(0)), server.url(tails.at(1))}, {},
                                     QString::fromLatin1(game), dir.path(), file_host),
                          file_host);
    Recorder recorder(worker);
    worker.start();
    // The server holds the second body after two chunks, so no report can follow before release().
    const QString slow_name = QStringLiteral("Star Harbor_slow.bin");
    // Two reports mean that both chunks have been taken in, so the stop falls inside this transfer
    // each time the test runs.
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(u"Downloading " % slow_name), 2, 20'000);
    worker.stop();
    QCOMPARE(worker.completed_count(), 0);
    // The two partial files are the one cut off and the one still being written.
    QTRY_COMPARE(worker.partial_count(), 2);
    // The rest of the body can flow now. Without this the worker would wait on a reply that stays
    // held, since stop() does not cut it.
    server.release();
    QTRY_VERIFY_WITH_TIMEOUT(recorder.ended, 20'000);

    const QStringList script = recorder.script();
    QCOMPARE(script.size(), 6);
    QCOMPARE(script.at(0), "Processing file 1/2...");
    QCOMPARE(script.at(1), "Downloading Star Harbor_cut.bin");
    QVERIFY2(script.at(2).startsWith(u"Failed: Star Harbor_cut.bin - Download error: "),
             qPrintable(script.at(2)));
    QCOMPARE(script.mid(3),
             (QStringList{"Processing file 2/2...", "Downloading " % slow_name, "Downloaded: " % slow_name}));
    // Still 2: the chunks that came after the stop were saved but not reported. That is why the
    // last report below says 16384, although the file ends with all 100'000 bytes.
    QCOMPARE(recorder.count(u"Downloading " % slow_name), 2);
    const QList<Recorder::Report> reports = recorder.reports_of(u"Downloading " % slow_name);
    QCOMPARE(reports.last().downloaded, 16384);
    QCOMPARE(reports.last().total, 100'000);
    // Once stopped, the outcome names completed and partial files; the part that failed earlier
    // shows up as the partial one.
    QCOMPARE(recorder.outcomes, (Outcomes{{false, "Download stopped. 1 files completed, 1 files partial."}}));
    QCOMPARE(worker.completed_count(), 1);
    QCOMPARE(worker.partial_count(), 1);
    QCOMPARE(read_file(dir.filePath(slow_name)), pattern(100'000, 2));
}

// `held` names the reply that stalls, `earlier_bytes` is the size of a partial file from before,
// and `kept` the size expected after the cut.
void TestDownloadThread::stop_now_cuts_the_part_under_way_data()
{
    QTest::addColumn<QString>("held");
    QTest::addColumn<qint64>("earlier_bytes");
    QTest::addColumn<qint64>("kept"); // -1: some bytes, however many arrived
    QTest::addRow("while the page loads") << "page" << qint64(0) << qint64(0);
    QTest::addRow("while the page loads, bytes kept from before") << "page" << qint64(5000) << qint64(5000);
    QTest::addRow("body held after two chunks") << "body" << qint64(0) << qint64(16384);
    QTest::addRow("body slowed to a trickle") << "trickle" << qint64(0) << qint64(-1);
}

// stop_now() differs from stop() in that it breaks off the running transfer. The received bytes
// must survive, and a second worker must continue from them instead of starting over.
void TestDownloadThread::stop_now_cuts_the_part_under_way()
{
    QFETCH(QString, held);
    QFETCH(qint64, earlier_bytes);
    QFETCH(qint64, kept);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    const QStringList tails{"/page_cut.bin", "/page_next.bin"};
    serve(server, tails);
    const QByteArray body = pattern(2'000'000, 7);
    Reply file = Reply::file(body);
    if (held == u"page") {
        Reply page =
            Reply::text("<script>window.open(\"" + server.url("/files/cut.bin").toUtf8() + "\")</script>");
        // Ten bytes of the page arrive and the rest is held, so the worker is still looking for
        // the address when it is cut.
        page.pause_after = 10;
        server.on(tails.at(0), page);
    } else if (held == u"body") {
        file.pause_after = 16384;
    } else {
        // 2'000'000 bytes in pieces of 2048 are about 977 pieces, close to 20 s at 20 ms each. The
        // worker therefore cannot meet the 3 s limit below by simply finishing.
        file.trickle = 20ms;
        file.trickle_piece = 2048;
    }
    server.on("/files/cut.bin", file);
    const QString link = server.url(tails.at(0));
    const QString name = QStringLiteral("Star Harbor_cut.bin");
    const QString path = dir.filePath(name);
    const QString part_path = partial_file_path(path, link);
    // The earlier bytes are a true beginning of the body. The second worker appends to them, so
    // filler would spoil the final comparison.
    if (earlier_bytes > 0)
        QVERIFY(write_file(part_path, body.first(earlier_bytes)));

    DownloadThread worker(
        plan_parts({link, server.url(tails.at(1))}, {}, QString::fromLatin1(game), dir.path(), file_host),
        file_host);
    Recorder recorder(worker);
    worker.start();
    // While the page is held there is no "Downloading" report to wait for, so the request at the
    // server marks the moment. The other rows wait for two reports or more, as a trickling body
    // goes on sending.
    if (held == u"page")
        QTRY_COMPARE_WITH_TIMEOUT(server.requests(tails.at(0)).size(), qsizetype(1), 20'000);
    else
        QTRY_VERIFY_WITH_TIMEOUT(recorder.count(u"Downloading " % name) >= 2, 20'000);
    worker.stop_now();
    // The dialog waits this long for the worker after a Stop.
    QVERIFY(worker.wait(3000));
    // wait() blocked this thread, so the worker's signals are still queued; they are delivered
    // while this line runs the event loop.
    QTRY_VERIFY(recorder.ended);

    // The cut part is neither failed nor done: no report of its end, no next turn.
    QStringList script{"Processing file 1/2..."};
    if (held != u"page")
        script.append(u"Downloading " % name);
    QCOMPARE(recorder.script(), script);
    QVERIFY(server.requests(tails.at(1)).isEmpty());
    // Both -1 and a positive number count as one partial file. Bytes from an earlier run count
    // too, though this worker received none.
    const bool partial = kept != 0;
    QCOMPARE(recorder.outcomes, (Outcomes{{false, u"Download stopped. 0 files completed, " %
                                                      QString::number(int(partial)) % u" files partial."}}));
    QCOMPARE(worker.partial_count(), int(partial));
    QVERIFY(!QFile::exists(path));
    // QFileInfo gives size 0 for a file that does not exist, which is what the first row expects.
    const qint64 on_disk = QFileInfo(part_path).size();
    if (kept >= 0)
        QCOMPARE(on_disk, kept);
    else
        QVERIFY(on_disk > 0);
    if (on_disk > 0)
        QCOMPARE(read_file(part_path), body.first(on_disk));

    // The next start continues the kept bytes.
    server.release();
    // Registers the ordinary page again in place of the held one; the line after does the same for
    // the file.
    serve(server, {tails.at(0)});
    server.on("/files/cut.bin", Reply::file(body));
    // Taken before the second start, so the check below can ask for exactly one more file request
    // in each row.
    const qsizetype file_requests = server.requests("/files/cut.bin").size();
    DownloadThread again(plan_parts({link}, {}, QString::fromLatin1(game), dir.path(), file_host), file_host);
    Recorder again_recorder(again);
    again.start();
    QTRY_VERIFY_WITH_TIMEOUT(again_recorder.ended, 20'000);
    QCOMPARE(again_recorder.outcomes, (Outcomes{{true, "Successfully downloaded 1 files!"}}));
    QCOMPARE(read_file(path), body);
    const QList<RecordedRequest> requests = server.requests("/files/cut.bin");
    QCOMPARE(requests.size(), file_requests + 1);
    // With 16384 bytes kept the request must say "bytes=16384-". With nothing kept there is no
    // range, and the expected value is empty.
    QCOMPARE(requests.last().header("range"),
             on_disk > 0 ? "bytes=" + QByteArray::number(on_disk) + '-' : QByteArray());
}

// Both fragments lead to "Star Harbor_same.bin". The first link breaks off, and the second must
// not take over its name or touch its partial file.
void TestDownloadThread::second_link_of_one_name_keeps_off_the_first_s_partial_file()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    const QStringList tails{"/page_one#a_same.bin", "/page_two#b_same.bin"};
    serve(server, tails);
    Reply cut = Reply::file(pattern(50'000, 1));
    cut.cut_off_after = 30'000;
    server.on("/files/one", cut);

    const QStringList links{server.url(tails.at(0)), server.url(tails.at(1))};
    DownloadThread worker(plan_parts(links, {}, QString::fromLatin1(game), dir.path(), file_host), file_host);
    Recorder recorder(worker);
    worker.start();
    QTRY_VERIFY_WITH_TIMEOUT(recorder.ended, 20'000);

    const QString name = QStringLiteral("Star Harbor_same.bin");
    QCOMPARE(recorder.script().filter(u"Failed: " % name % u" - Download error: ").size(), 1);
    QCOMPARE(recorder.script().last(),
             "Failed: " % name % " - another part of this batch has the same file name");
    // Each link that failed counts, though both have one name.
    QCOMPARE(recorder.outcomes,
             (Outcomes{{false, "Download finished with errors. 0 files completed, 2 files failed."}}));
    // The refusal comes before any network traffic: neither the page nor the file of the second
    // link is requested.
    QVERIFY(server.requests("/page_two").isEmpty());
    QVERIFY(server.requests("/files/two").isEmpty());
    // The first link's partial file stays for its next start.
    const QString partial = partial_file_path(dir.filePath(name), links.at(0));
    const QByteArray kept = read_file(partial);
    // How many of the 30'000 bytes were saved before the cut is left open; they must be a
    // non-empty beginning of the first link's body.
    QVERIFY(!kept.isEmpty());
    QCOMPARE(kept, pattern(50'000, 1).first(kept.size()));
    // One file in the folder means that there is no finished file under the shared name and
    // nothing left by the second link.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QFileInfo(partial).fileName()});
}

// Qt treats a path starting with a colon as absolute, because it marks a resource. Joined
// carelessly, such a name would lose the folder in front of it.
void TestDownloadThread::names_stay_inside_the_folder()
{
    QTemporaryDir dir;
    QTemporaryDir elsewhere; // the working directory, where a stray file would land
    QVERIFY(dir.isValid() && elsewhere.isValid());
    const QString previous = QDir::currentPath();
    // A name without its folder would be resolved against the working directory, so an empty one
    // makes a stray file easy to see.
    QVERIFY(QDir::setCurrent(elsewhere.path()));
    LoopbackServer server;
    const QStringList tails{"/page_colon#:escape.zip"};
    serve(server, tails);
    DownloadThread worker(
        plan_parts({server.url(tails.at(0))}, {true}, QString::fromLatin1(game), dir.path(), file_host),
        file_host);
    Recorder recorder(worker);
    worker.start();
    QTRY_VERIFY_WITH_TIMEOUT(recorder.ended, 20'000);
    QDir::setCurrent(previous);
    QCOMPARE(recorder.script().last(), QStringLiteral("Downloaded: :escape.zip"));
    // The path is joined by hand because QDir::filePath returns an absolute path unchanged, and
    // ":escape.zip" counts as one.
    QCOMPARE(read_file(dir.path() + u"/:escape.zip"), body_of(QStringLiteral("colon")));
    QVERIFY(QDir(elsewhere.path()).isEmpty());
}

void TestDownloadThread::own_partial_file_is_continued_data()
{
    QTest::addColumn<bool>("new_worker");
    QTest::addRow("the same link again in one batch") << false;
    QTest::addRow("a partial file left by an earlier worker") << true;
}

// The first transfer breaks off and the second must ask for the rest, whether it belongs to the
// same worker or a new one.
void TestDownloadThread::own_partial_file_is_continued()
{
    QFETCH(bool, new_worker);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    const QString tail = QStringLiteral("/page_again.bin");
    serve(server, {tail});
    const QByteArray body = pattern(200'000, 3);
    // The first answer breaks off; later ones are whole.
    auto calls = std::make_shared<std::atomic<int>>(0);
    server.on("/files/again.bin", [body, calls](const RecordedRequest &) {
        Reply reply = Reply::file(body);
        // The count is read before it is raised, so just the first call sees 0 and gets the
        // 70'000-byte cut.
        if ((*calls)++ == 0)
            reply.cut_off_after = 70'000;
        return reply;
    });
    const QString link = server.url(tail);
    const QString name = QStringLiteral("Star Harbor_again.bin");
    const QString part_path = partial_file_path(dir.filePath(name), link);

    // Held by pointer because neither a thread object nor a Recorder can be moved when the vector
    // grows.
    std::vector<std::unique_ptr<DownloadThread>> workers;
    std::vector<std::unique_ptr<Recorder>> recorders;
    // Either two batches of one link, each with its own worker, or one batch that holds the link
    // twice.
    for (const QStringList &batch :
         new_worker ? QList<QStringList>{{link}, {link}} : QList<QStringList>{{link, link}}) {
        workers.push_back(std::make_unique<DownloadThread>(
            plan_parts(batch, {}, QString::fromLatin1(game), dir.path(), file_host), file_host));
        recorders.push_back(std::make_unique<Recorder>(*workers.back()));
        workers.back()->start();
        // Each worker ends before the next is made, so the second finds the partial file finished
        // with and left in place.
        QTRY_VERIFY_WITH_TIMEOUT(recorders.back()->ended, 20'000);
    }
    QStringList script;
    for (const auto &recorder : recorders)
        script += recorder->script();
    QCOMPARE(script.filter(u"Failed: " % name % u" - Download error: ").size(), 1);
    QCOMPARE(script.last(), "Downloaded: " % name);

    const QList<RecordedRequest> requests = server.requests("/files/again.bin");
    QCOMPARE(requests.size(), 2);
    const QByteArray range = requests.at(1).header("range");
    // A request for "bytes=0-" would fetch the whole file again and is ruled out; there must be
    // kept bytes to continue.
    QVERIFY2(range.startsWith("bytes=") && range != "bytes=0-", range.constData());
    // Drops "bytes=" and the closing dash: "bytes=65536-" becomes 65536.
    const qint64 kept = range.sliced(6).chopped(1).toLongLong();
    // The first report of the last turn counts the kept bytes.
    const QList<Recorder::Report> &reports = recorders.back()->reports;
    // Searches backwards for the last "Processing" report. The second check below makes sure a
    // report follows it, as otherwise stepping to it would leave the list.
    const auto last_turn = std::find_if(reports.rbegin(), reports.rend(), [](const Recorder::Report &report) {
        return report.message.startsWith(u"Processing");
    });
    QVERIFY(last_turn != reports.rend() && last_turn != reports.rbegin());
    // On a reverse iterator std::prev moves towards the end of the list, so this is the report
    // that came right after "Processing".
    const Recorder::Report &first = *std::prev(last_turn);
    QCOMPARE(first.message, "Downloading " % name);
    // The first chunk of 8192 bytes is added to what was on disk, so progress does not fall back
    // to zero on a continued file.
    QCOMPARE(first.downloaded, kept + 8192);
    QCOMPARE(first.total, 200'000);
    QCOMPARE(read_file(dir.filePath(name)), body);
    QVERIFY(!QFile::exists(part_path));
}

// shutdown() breaks off the transfer as stop_now() does, but the worker ends without its finished
// signal. The bytes received stay as a partial file.
void TestDownloadThread::shutdown_ends_without_finished()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    const QString tail = QStringLiteral("/page_held.bin");
    serve(server, {tail, QStringLiteral("/page_next.bin")});
    Reply held = Reply::file(pattern(100'000, 4));
    held.pause_after = 16384;
    server.on("/files/held.bin", held);

    const QString link = server.url(tail);
    DownloadThread worker(plan_parts({link, server.url("/page_next.bin")}, {}, QString::fromLatin1(game),
                                     dir.path(), file_host),
                          file_host);
    Recorder recorder(worker);
    worker.start();
    // Three reports: the "Processing" line and one for each of the two chunks the server lets
    // through.
    QTRY_COMPARE_WITH_TIMEOUT(recorder.reports.size(), qsizetype(3), 20'000);
    QElapsedTimer clock;
    clock.start();
    worker.shutdown();
    QVERIFY(worker.wait(5000));
    // The server still holds the body here, so an end within 3 s cannot come from a finished
    // transfer.
    QVERIFY(clock.elapsed() < 3000);
    QTRY_VERIFY(recorder.ended);

    QCOMPARE(recorder.script(), (QStringList{"Processing file 1/2...", "Downloading Star Harbor_held.bin"}));
    QVERIFY(recorder.outcomes.isEmpty());
    QVERIFY(server.requests("/page_next.bin").isEmpty());
    const QString path = dir.filePath(QStringLiteral("Star Harbor_held.bin"));
    QVERIFY(!QFile::exists(path));
    // Exactly the two chunks received, 16384 bytes, are in the partial file.
    QCOMPARE(read_file(partial_file_path(path, link)), pattern(16384, 4));
    server.release();
}

// A shutdown given before start() must outlast it: the thread runs and ends, but reports nothing,
// requests nothing and writes nothing.
void TestDownloadThread::shutdown_before_start_ends_without_a_signal()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    const QString tail = QStringLiteral("/page_early.bin");
    serve(server, {tail});
    DownloadThread worker(
        plan_parts({server.url(tail)}, {}, QString::fromLatin1(game), dir.path(), file_host), file_host);
    Recorder recorder(worker);
    worker.shutdown();
    worker.start();
    QVERIFY(worker.wait(5000));
    QTRY_VERIFY(recorder.ended);
    QVERIFY(recorder.reports.isEmpty());
    QVERIFY(recorder.outcomes.isEmpty());
    QVERIFY(server.requests().isEmpty());
    QVERIFY(QDir(dir.path()).isEmpty());
}

// Destroying a QThread that still runs aborts the program, so the worker's destructor has to end
// the transfer and wait for the thread itself.
void TestDownloadThread::destroyed_while_running()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    const QString tail = QStringLiteral("/page_held.bin");
    serve(server, {tail});
    Reply held = Reply::file(pattern(100'000, 4));
    held.pause_after = 16384;
    server.on("/files/held.bin", held);

    auto worker = std::make_unique<DownloadThread>(
        plan_parts({server.url(tail)}, {}, QString::fromLatin1(game), dir.path(), file_host), file_host);
    worker->start();
    // A request for the file shows that the worker is past the page and busy with the held body.
    QTRY_COMPARE_WITH_TIMEOUT(server.requests("/files/held.bin").size(), qsizetype(1), 20'000);
    QElapsedTimer clock;
    clock.start();
    // Runs the destructor on this thread. It must return while the server still holds the reply.
    worker.reset();
    QVERIFY(clock.elapsed() < 3000);
    server.release();
}

void TestDownloadThread::overlapping_batches_in_one_folder()
{
    // Two batches at once in one folder, sharing a link, one reporting
    // through a handler: whichever gets the shared file first downloads it,
    // the other skips it or is refused, and every file ends whole.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    const QStringList first_tails{"/page_big_a.bin", "/page_big_shared.bin"};
    const QStringList second_tails{"/page_big_shared.bin", "/page_big_b.bin"};
    serve(server, first_tails + second_tails);
    const auto links_of = [&server](const QStringList &tails) {
        QStringList links;
        for (const QString &tail : tails)
            links.append(server.url(tail));
        return links;
    };

    DownloadThread first(
        plan_parts(links_of(first_tails), {}, QString::fromLatin1(game), dir.path(), file_host), file_host);
    DownloadThread second(
        plan_parts(links_of(second_tails), {}, QString::fromLatin1(game), dir.path(), file_host), file_host);
    Recorder first_recorder(first);
    Recorder second_recorder(second);
    QObject context;
    QStringList handled;
    // The second worker reports both ways, by signal and through the handler, so the two sequences
    // can be compared at the end.
    second.deliver_reports_to(&context, [&handled](const QString &message, int, qint64, qint64) {
        if (handled.isEmpty() || handled.last() != message)
            handled.append(message);
    });
    first.start();
    second.start();
    QTRY_VERIFY_WITH_TIMEOUT(first_recorder.ended && second_recorder.ended, 60'000);

    // A batch refused the shared file while the other held it counts that part as failed.
    const Outcomes either{{true, "Successfully downloaded 2 files!"},
                          {false, "Download finished with errors. 1 files completed, 1 files failed."}};
    for (const Recorder *recorder : {&first_recorder, &second_recorder}) {
        QCOMPARE(recorder->outcomes.size(), 1);
        QVERIFY2(either.contains(recorder->outcomes.at(0)), qPrintable(recorder->outcomes.at(0).second));
    }
    // The handler folds repeats as script() does, so equal lists mean that both ways gave the same
    // messages in the same order.
    QCOMPARE(handled, second_recorder.script());
    for (const char *key : {"big_a.bin", "big_shared.bin", "big_b.bin"}) {
        // Cuts "big_" off for the file name, since "/page_big_a.bin" is saved as "Star
        // Harbor_a.bin". The whole key is still needed to rebuild the body.
        const QString name = u"Star Harbor_" % QString::fromLatin1(key).sliced(4);
        QCOMPARE(read_file(dir.filePath(name)), body_of(QString::fromLatin1(key)));
    }
}

void TestDownloadThread::handler_gets_every_report_before_the_end()
{
    // A stream of chunk reports reaches the handler in batches: none lost,
    // none moved, all of them handled before finished and the thread's end.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    const QStringList tails{"/page_big_a.bin", "/page_beta.bin", "/page_big_b.bin"};
    serve(server, tails);
    QStringList links;
    for (const QString &tail : tails)
        links.append(server.url(tail));
    DownloadThread worker(plan_parts(links, {}, QString::fromLatin1(game), dir.path(), file_host), file_host);

    using Report = std::tuple<QString, int, qint64, qint64>;
    QList<Report> emitted; // on the worker thread, read after it has ended
    QList<Report> handled;
    // -1 means that the signal has not come. Zero would be ambiguous, as it could also mean that
    // nothing was handled before it.
    qsizetype handled_at_finished = -1;
    qsizetype handled_at_end = -1;
    QObject context;
    // A direct connection runs on the worker thread at the moment of the signal, which gives the
    // true order to compare the handler's list with.
    QObject::connect(
        &worker, &DownloadThread::progress, &context,
        [&emitted](const QString &message, int progress, qint64 downloaded, qint64 total) {
            emitted.append({message, progress, downloaded, total});
        },
        Qt::DirectConnection);
    worker.deliver_reports_to(
        &context, [&handled](const QString &message, int progress, qint64 downloaded, qint64 total) {
            handled.append({message, progress, downloaded, total});
        });
    QObject::connect(&worker, &DownloadThread::finished, &context,
                     [&] { handled_at_finished = handled.size(); });
    QObject::connect(&worker, &QThread::finished, &context, [&] { handled_at_end = handled.size(); });
    worker.start();
    QTRY_VERIFY_WITH_TIMEOUT(handled_at_end >= 0, 30'000);
    // After wait() the worker no longer writes to `emitted`, so this thread can read it without a
    // lock.
    QVERIFY(worker.wait(10'000));

    // The two big files alone give 2 x 135 reports at 8192 bytes each (1'100'000 / 8192 is a
    // little over 134), enough to need more than one batch.
    QVERIFY(emitted.size() > 250);
    QCOMPARE(handled_at_finished, emitted.size());
    QCOMPARE(handled_at_end, emitted.size());
    QCOMPARE(handled, emitted);
}

// `finishes` tells whether the worker sends its own finished signal; after a shutdown it does not.
void TestDownloadThread::reports_are_handed_over_on_every_way_out_data()
{
    QTest::addColumn<QString>("ending");
    QTest::addColumn<bool>("finishes");
    QTest::addRow("all done") << "done" << true;
    QTest::addRow("with a failure") << "failure" << true;
    QTest::addRow("stopped") << "stop" << true;
    QTest::addRow("cut by stop_now") << "stop_now" << true;
    QTest::addRow("shut down") << "shutdown" << false;
}

void TestDownloadThread::reports_are_handed_over_on_every_way_out()
{
    // The handler takes the first report while the worker waits; then this
    // thread waits until the worker has ended. Every later report is then
    // waiting for a batch that no timer can hand over before the worker's
    // last signals: only the worker's own hand-over brings them in time.
    QFETCH(QString, ending);
    QFETCH(bool, finishes);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    const QStringList tails{"/page_big_a.bin", "/page_beta.bin"};
    // For the failure row the second page names no address, so the last report of the batch is a
    // "Failed" line.
    serve(server, tails, ending == u"failure" ? QStringList{tails.at(1)} : QStringList());
    QStringList links;
    for (const QString &tail : tails)
        links.append(server.url(tail));
    DownloadThread worker(plan_parts(links, {}, QString::fromLatin1(game), dir.path(), file_host), file_host);

    QSemaphore first_handled;
    QStringList emitted; // on the worker thread, read after it has ended
    QStringList handled;
    qsizetype handled_at_finished = -1;
    qsizetype handled_at_end = -1;
    QObject context;
    // Runs on the worker thread. The second report blocks the worker until the handler has taken
    // the first, then the chosen ending is called from within the first file's turn.
    QObject::connect(
        &worker, &DownloadThread::progress, &context,
        [&](const QString &message) {
            emitted.append(message);
            if (emitted.size() != 2)
                return;
            QVERIFY(first_handled.tryAcquire(1, 20'000));
            if (ending == u"stop")
                worker.stop();
            else if (ending == u"stop_now")
                worker.stop_now();
            else if (ending == u"shutdown")
                worker.shutdown();
        },
        Qt::DirectConnection);
    worker.deliver_reports_to(&context, [&](const QString &message, int, qint64, qint64) {
        handled.append(message);
        // The release has to come before the wait. The other way round the worker would wait for
        // this handler while the handler waited for the worker, until the timeouts ran out.
        if (handled.size() == 1) {
            first_handled.release();
            QVERIFY(worker.wait(20'000));
        }
    });
    QObject::connect(&worker, &DownloadThread::finished, &context,
                     [&] { handled_at_finished = handled.size(); });
    QObject::connect(&worker, &QThread::finished, &context, [&] { handled_at_end = handled.size(); });
    worker.start();
    QTRY_VERIFY_WITH_TIMEOUT(handled_at_end >= 0, 30'000);

    // With fewer than two reports the blocking step would not have run, and the checks below would
    // prove nothing.
    QVERIFY(emitted.size() >= 2);
    // After a shutdown the count stays at -1, which shows that no finished signal came.
    QCOMPARE(handled_at_finished, finishes ? emitted.size() : -1);
    QCOMPARE(handled_at_end, emitted.size());
    QCOMPARE(handled, emitted);
}

// The name is refused before the file is requested or anything is written, and the stop then keeps
// the next part from starting.
void TestDownloadThread::overlong_link_fragment_fails_at_once()
{
    // An optional part named by a fragment far too long for any file name.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    const QString tail = u"/page_long.bin#" % QString(400'000, u'x');
    serve(server, {tail, QStringLiteral("/page_next.bin")});
    // The page waits, so that the stop falls inside the long file's turn.
    Reply page =
        Reply::text("<script>window.open(\"" + server.url("/files/long.bin").toUtf8() + "\")</script>");
    // Not one byte of the page is sent before release(), which leaves time to call stop() during
    // this turn.
    page.pause_after = 0;
    server.on("/page_long.bin", page);

    DownloadThread worker(plan_parts({server.url(tail), server.url("/page_next.bin")}, {true, false},
                                     QString::fromLatin1(game), dir.path(), file_host),
                          file_host);
    Recorder recorder(worker);
    worker.start();
    QTRY_COMPARE_WITH_TIMEOUT(server.requests("/page_long.bin").size(), qsizetype(1), 20'000);
    worker.stop();
    server.release();
    QTRY_VERIFY_WITH_TIMEOUT(recorder.ended, 10'000);

    const QStringList script = recorder.script();
    QCOMPARE(script.size(), 2);
    QCOMPARE(script.at(0), QStringLiteral("Processing file 1/2..."));
    // The message gives 400004 characters, slightly more than the 400'000 of the fragment. On
    // failure just the last 200 characters are printed, to keep the log readable.
    QVERIFY2(script.at(1).startsWith(u"Failed: ") &&
                 script.at(1).contains(u" - Download error: The file name is too long (400004 characters): "),
             qPrintable(script.at(1).right(200)));
    QCOMPARE(recorder.outcomes,
             (Outcomes{{false, QStringLiteral("Download stopped. 0 files completed, 0 files partial.")}}));
    QVERIFY(server.requests("/files/long.bin").isEmpty());
    QVERIFY(server.requests("/page_next.bin").isEmpty());
    QVERIFY(QDir(dir.path()).isEmpty());
}

// `connections` is the number the server should count for the whole batch: 1 if every answer was
// read to its end on an open connection, 2 if the first file's answer made a new one necessary.
void TestDownloadThread::batch_shares_one_connection_data()
{
    QTest::addColumn<QString>("first_answer");
    QTest::addColumn<bool>("first_completes");
    QTest::addColumn<int>("connections");
    QTest::addRow("kept open") << "file" << true << 1;
    QTest::addRow("closed by the server after the first file") << "closing" << true << 2;
    QTest::addRow("error page not read, then the next part") << "error page" << false << 2;
    QTest::addRow("cut off mid-body, then the next part") << "cut off" << false << 2;
    QTest::addRow("416, then the whole file and the next part") << "416" << true << 2;
    QTest::addRow("200 refused before its body, then the next part") << "unwritable" << false << 2;
}

// The pages and files of a batch go over one connection while the server
// keeps it; an answer that ends early leaves nothing the next part would read.
void TestDownloadThread::batch_shares_one_connection()
{
    QFETCH(QString, first_answer);
    QFETCH(bool, first_completes);
    QFETCH(int, connections);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LoopbackServer server;
    const QStringList tails{"/page_one.bin", "/page_two.bin", "/page_three.bin"};
    serve(server, tails);
    const QByteArray first_body = body_of(QStringLiteral("one"));
    Reply first = Reply::file(first_body);
    // Tells the client that the server closes after this answer, so the next page needs a second
    // connection.
    if (first_answer == u"closing")
        first.headers.emplaceBack("Connection", "close");
    // Replaces the whole reply. The body is a megabyte long so that plenty of it is still unread
    // when the part fails; a reused connection would hand those bytes to the next part.
    if (first_answer == u"error page")
        first = Reply::text(pattern(1'000'000, 5), 404);
    if (first_answer == u"cut off")
        first.cut_off_after = 5000;
    server.on("/files/one.bin", first);

    QStringList links;
    for (const QString &tail : tails)
        links.append(server.url(tail));
    const PartPlan plan = plan_parts(links, {}, QString::fromLatin1(game), dir.path(), file_host);
    // A partial file longer than the file: its range is past the end.
    if (first_answer == u"416")
        QVERIFY(write_file(plan.first().partial_path, QByteArray(first_body.size() + 10, 'x')));
    // A folder stands where the partial file should go, so it cannot be opened for writing and the
    // answer is given up before its body is read.
    if (first_answer == u"unwritable")
        QVERIFY(QDir().mkpath(plan.first().partial_path));
    DownloadThread worker(plan, file_host);
    Recorder recorder(worker);
    worker.start();
    QTRY_VERIFY_WITH_TIMEOUT(recorder.ended, 20'000);

    QCOMPARE(recorder.outcomes.size(), 1);
    // The other two parts are expected to succeed in every row, so the batch succeeds exactly when
    // the first one does.
    QVERIFY2(recorder.outcomes.first().first == first_completes,
             qPrintable(recorder.outcomes.first().second));
    QCOMPARE(read_file(plan.at(0).final_path), first_completes ? first_body : QByteArray());
    // These bodies would be wrong if leftovers of the first answer had been read as part of a
    // later one.
    for (qsizetype i = 1; i < plan.size(); ++i)
        QCOMPARE(read_file(plan.at(i).final_path), body_of(key_of(tails.at(i))));
    if (first_answer == u"416") {
        const QList<RecordedRequest> asked = server.requests("/files/one.bin");
        QCOMPARE(asked.size(), 2);
        QVERIFY(asked.first().has_header("range"));
    }
    // Three pages and three files make 6 requests. The 416 row adds the repeated one, so it
    // expects 7; no other row may repeat a request.
    QCOMPARE(server.requests().size(), 6 + (first_answer == u"416"));
    QCOMPARE(server.connection_count(), connections);
}

// Supplies a main() with a QCoreApplication, so no display is needed. The moc output is included
// after it because the Q_OBJECT class is declared in a source file, not in a header.
QTEST_GUILESS_MAIN(TestDownloadThread)
#include "tst_download_thread.moc"
