/*
 * Runs extract_links and LinkExtractionThread against a loopback HTTP server and checks the links
 * they return or the error text they report. A test registers a reply under a path of its own,
 * fetches that path, and compares the outcome. Table-driven tests come in pairs: the _data slot
 * fills the rows and the slot of the same name runs once per row, registering its reply again. The
 * thread tests also need a running event loop here, because the worker's reports arrive as queued
 * signals.
 */
#include "base/error.h"
#include "gamepage/link_extraction.h"
#include "loopback_server.h"

#include <QElapsedTimer>
#include <QTest>

using namespace std::chrono_literals;

namespace {

// The classes argument replaces the whole class attribute, so a row can test other class lists.
// Nothing is escaped, so inner may be raw markup, including further sections.
QByteArray section(const QByteArray &inner, const QByteArray &classes = "su-spoiler-content")
{
    return "<div class=\"" + classes + "\">" + inner + "</div>";
}

// The href goes in verbatim, so rows can pass surrounding white space or an empty value.
QByteArray anchor(const QByteArray &href)
{
    return "<a href=\"" + href + "\">part</a>";
}

const QString file_host = QStringLiteral("files.test");

} // namespace

class TestLinkExtraction final : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this first, and a failure here skips the remaining tests instead of letting
    // them fail one by one.
    void initTestCase() { QVERIFY(server.is_running()); }

    void collects_links_data()
    {
        QTest::addColumn<QByteArray>("page");
        QTest::addColumn<QStringList>("links");

        const QByteArray a = "https://files.test/a", b = "https://files.test/b";
        QTest::addRow("sections in document order")
            << QByteArray("<p>x</p>" + section(anchor(a)) + section(anchor(b))) << QStringList{a, b};
        // The first anchor lies inside both the outer and the inner section. Collecting per
        // section would give a, b, a; the expected list is a, b.
        QTest::addRow("nested sections give each anchor once")
            << section(section(anchor(a)) + anchor(b)) << QStringList{a, b};
        // Together with the nested row this fixes the rule: an anchor element counts once, but
        // equal addresses on different elements are both kept.
        QTest::addRow("the same address in two sections counts twice")
            << QByteArray(section(anchor(a)) + section(anchor(a))) << QStringList{a, a};
        QTest::addRow("anchor at any depth")
            << section("<ul><li><p>" + anchor(a) + "</p></li></ul>") << QStringList{a};
        QTest::addRow("class among others")
            << section(anchor(a), "su-spoiler su-spoiler-content open") << QStringList{a};
        QTest::addRow("anchors outside sections are ignored")
            << QByteArray(anchor(a) + "<div class=\"su-spoiler-title\">" + anchor(b) + "</div>")
            << QStringList{};
        QTest::addRow("other hosts ignored")
            << section(anchor("https://elsewhere.test/x") + anchor(b)) << QStringList{b};
        // The host here is mirror.test, so the match looks at the whole address, not just its host
        // part.
        QTest::addRow("domain in the query string is enough")
            << section(anchor("https://mirror.test/get?from=files.test"))
            << QStringList{"https://mirror.test/get?from=files.test"};
        QTest::addRow("domain in capitals is not")
            << section(anchor("https://FILES.TEST/x")) << QStringList{};
        // The bytes C2 A0 are the no-break space in UTF-8. The escape ends at the h of https
        // because h is not a hexadecimal digit; an address starting with a to f would be swallowed
        // by it.
        QTest::addRow("white space trimmed, no-break space too")
            << section(anchor("  https://files.test/c\n") + anchor("\xc2\xa0https://files.test/d\xc2\xa0"))
            << QStringList{"https://files.test/c", "https://files.test/d"};
        QTest::addRow("missing and empty href skipped")
            << section("<a>none</a>" + anchor("") + anchor(a)) << QStringList{a};
        QTest::addRow("no section: an empty list")
            << QByteArray("<html><body>nothing</body></html>") << QStringList{};
    }

    void collects_links()
    {
        QFETCH(QByteArray, page);
        QFETCH(QStringList, links);
        server.on(QStringLiteral("/game"), Reply::text("<html><body>" + page + "</body></html>"));
        QCOMPARE(extract_links(server.url(QStringLiteral("/game")), file_host), links);
        // Requests to this path accumulate over the rows, so the last one belongs to the current
        // row.
        const RecordedRequest request = server.requests(QStringLiteral("/game")).constLast();
        QCOMPARE(request.header("User-Agent"),
                 QByteArray("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 "
                            "(KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36"));
    }

    void follows_redirect_to_the_final_page()
    {
        server.on(QStringLiteral("/moved"), Reply::redirect(server.url(QStringLiteral("/final")).toUtf8()));
        server.on(QStringLiteral("/final"), Reply::text(section(anchor("https://files.test/z"))));
        QCOMPARE(extract_links(server.url(QStringLiteral("/moved")), file_host),
                 QStringList{"https://files.test/z"});
    }

    // 203 and 204 lie in the success range and are still refused. The whole message is compared,
    // so a doubled prefix would fail as well.
    void failures_carry_the_prefix_once_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::addRow("203") << 203
                             << QStringLiteral(
                                    "Error extracting links: Failed to fetch page, status code: 203");
        QTest::addRow("204") << 204
                             << QStringLiteral(
                                    "Error extracting links: Failed to fetch page, status code: 204");
        QTest::addRow("404") << 404
                             << QStringLiteral(
                                    "Error extracting links: Failed to fetch page, status code: 404");
    }

    void failures_carry_the_prefix_once()
    {
        QFETCH(int, status);
        QFETCH(QString, message);
        // The body holds a valid link, so the error can come only from the status and not from a
        // page without links.
        server.on(QStringLiteral("/status"), Reply::text(section(anchor("https://files.test/a")), status));
        try {
            extract_links(server.url(QStringLiteral("/status")), file_host);
            QFAIL("no error");
        } catch (const Error &error) {
            QCOMPARE(error.message(), message);
        }
    }

    void hostile_pages_are_refused_data()
    {
        QTest::addColumn<QByteArray>("page");
        QTest::addColumn<QString>("message"); // its start
        QTest::addRow("5,000 levels of div")
            << QByteArray("<div>").repeated(5000) + section(anchor("https://files.test/a"))
            << QStringLiteral(
                   "Error extracting links: the page nests its elements too deeply (more than 1000 levels)");
        // By the HTML parsing rules an open anchor is closed by the next one, so these do not nest
        // deeply. They take 3,000,000 bytes, below the 4 MiB limit of 4,194,304, which leaves the
        // element count as the limit that is hit.
        QTest::addRow("a million anchors")
            << section(QByteArray("<a>").repeated(1'000'000))
            << QStringLiteral("Error extracting links: the page has too many elements");
        // The filler alone is exactly 4 MiB, and the markup around it pushes the page over. Being
        // one comment, it adds no elements.
        QTest::addRow("more than 4 MiB")
            << QByteArray(section(anchor("https://files.test/a")) + "<!--" +
                          QByteArray(4 * 1024 * 1024, 'x') + "-->")
            << QStringLiteral("Error extracting links: The response from ") +
                   server.url(QStringLiteral("/hostile")) + QStringLiteral(" is larger than 4 MiB");
    }

    void hostile_pages_are_refused()
    {
        QFETCH(QByteArray, page);
        QFETCH(QString, message);
        server.on(QStringLiteral("/hostile"), Reply::text(page));
        try {
            extract_links(server.url(QStringLiteral("/hostile")), file_host);
            QFAIL("no error");
        } catch (const Error &error) {
            QVERIFY2(error.message().startsWith(message), qPrintable(error.message()));
        }
    }

    // An empty refusal means the links must be returned. The 5,000 foreign anchors show that the
    // limit of 1,000 applies to matching links, not to all anchors.
    void part_links_are_bounded_data()
    {
        QTest::addColumn<int>("parts");
        QTest::addColumn<int>("others"); // anchors to other hosts among them
        QTest::addColumn<QString>("refusal");
        QTest::addRow("1,000 parts") << 1000 << 0 << QString();
        QTest::addRow("1,000 parts among other anchors") << 1000 << 5000 << QString();
        QTest::addRow("1,001 parts") << 1001 << 0
                                     << QStringLiteral(
                                            "Error extracting links: the page has more than 1000 part links");
    }

    void part_links_are_bounded()
    {
        QFETCH(int, parts);
        QFETCH(int, others);
        QFETCH(QString, refusal);
        // The foreign anchors come first, so a limit that counted them would trip before the first
        // part is reached.
        QByteArray inner = anchor("https://elsewhere.test/x").repeated(others);
        for (int part = 0; part < parts; ++part)
            inner += anchor("https://files.test/" + QByteArray::number(part));
        server.on(QStringLiteral("/parts"), Reply::text(section(inner)));
        try {
            const QStringList links = extract_links(server.url(QStringLiteral("/parts")), file_host);
            // Reached when nothing was thrown, so it fails for a row that expects a refusal. The
            // catch branch does the reverse: an unexpected error is compared with an empty string
            // and fails.
            QCOMPARE(QString(), refusal);
            QCOMPARE(links.size(), parts);
            // Parts are numbered from 0, so 1,000 parts end with /999.
            QCOMPARE(links.constLast(), QStringLiteral("https://files.test/%1").arg(parts - 1));
        } catch (const Error &error) {
            QCOMPARE(error.message(), refusal);
        }
    }

    // Formatting elements reopened for each text pass the linear checks but
    // keep the parser busy for seconds; an abort ends the read at once.
    void abort_ends_a_slow_page_read()
    {
        QByteArray page;
        for (int repeat = 0; repeat < 900; ++repeat) {
            page += "<div>";
            // The parser keeps at most three formatting elements with the same tag and attributes
            // for reopening. The differing x values get round that cap, so up to 300 stay listed,
            // and the text after each closing div reopens them.
            for (int b = 0; b < 100; ++b)
                page += "<b x=" + QByteArray::number(b) + '>';
            page += "</div>x";
        }
        server.on(QStringLiteral("/reopened"), Reply::text(page));
        LinkExtractionThread thread(server.url(QStringLiteral("/reopened")), file_host);
        // Received queued on this thread, as the page receives it.
        QObject receiver;
        QList<std::pair<bool, QString>> result;
        connect(&thread, &LinkExtractionThread::finished, &receiver,
                [&result](bool success, const QStringList &, const QString &error) {
                    result.append({success, error});
                });
        thread.start();
        QTRY_COMPARE(server.requests(QStringLiteral("/reopened")).size(), 1);
        QTest::qWait(1000); // the body arrives and reading starts
        QElapsedTimer clock;
        clock.start();
        thread.abort();
        // wait() blocks without handling events, so result is still empty afterwards; the report
        // is delivered while QTRY_COMPARE below runs the event loop. The 20 second deadline
        // exceeds the 5 second bound, so a slow abort shows up with its measured time.
        QVERIFY(thread.wait(QDeadlineTimer(20'000)));
        QVERIFY2(clock.elapsed() < 5000, QByteArray::number(clock.elapsed()).constData());
        QTRY_COMPARE(result.size(), 1);
        QCOMPARE(result[0].first, false);
        QCOMPARE(result[0].second, QStringLiteral("Error extracting links: reading the page was aborted"));
    }

    void silent_server_times_out()
    {
        Reply silent;
        silent.silent = true;
        server.on(QStringLiteral("/silent"), silent);
        try {
            extract_links(server.url(QStringLiteral("/silent")), file_host, 1s);
            QFAIL("no error");
        } catch (const Error &error) {
            QVERIFY2(error.message().startsWith(u"Error extracting links: Timed out"),
                     qPrintable(error.message()));
            // Dropping the first character breaks the prefix at the start, so a match here would
            // mean a second copy.
            QVERIFY(!error.message().mid(1).contains(u"Error extracting links"));
        }
        server.release();
    }

    void thread_reports_once_through_its_own_signal()
    {
        server.on(QStringLiteral("/t"), Reply::text(section(anchor("https://files.test/a"))));
        const Outcomes result = outcomes_of(server.url(QStringLiteral("/t")));
        // The size check also guards the indexing below, since a failed QCOMPARE returns from the
        // test.
        QCOMPARE(result.size(), 1);
        QCOMPARE(result[0].success, true);
        QCOMPARE(result[0].links, QStringList{"https://files.test/a"});
        QCOMPARE(result[0].error, QString());

        // An address without a scheme fails without involving the server, and the failure must
        // still arrive through the signal, with an empty list.
        const Outcomes failure = outcomes_of(QStringLiteral("relative/page"));
        QCOMPARE(failure.size(), 1);
        QCOMPARE(failure[0].success, false);
        QCOMPARE(failure[0].links, QStringList{});
        QVERIFY(failure[0].error.startsWith(u"Error extracting links: "));
    }

private:
    // Field order matters: the values are filled by position from the signal's arguments.
    struct Outcome {
        bool success = false;
        QStringList links;
        QString error;
    };
    using Outcomes = QList<Outcome>;

    // Runs a thread for url and collects its reports on this thread, queued
    // as a page receives them: a spy would be filled on the worker thread
    // while wait() reads it here.
    Outcomes outcomes_of(const QString &url)
    {
        LinkExtractionThread thread(url, file_host);
        Outcomes outcomes;
        bool ended = false;
        QObject context;
        connect(&thread, &LinkExtractionThread::finished, &context,
                [&outcomes](bool success, const QStringList &links, const QString &error) {
                    outcomes.append({success, links, error});
                });
        // QThread's own finished is a different signal from the three-argument one above. Both are
        // queued to the same receiver and delivered in order, so once ended is set, reports
        // emitted before the thread finished are already in outcomes.
        connect(&thread, &QThread::finished, &context, [&ended] { ended = true; });
        thread.start();
        // Empty when the thread does not end in time, which the caller's checks catch.
        (void)QTest::qWaitFor([&ended] { return ended; }, 10'000);
        // Destroying a QThread that is still running aborts the program, so this waits without a
        // limit, even after the 10 seconds above have run out.
        thread.wait();
        return outcomes;
    }

    // One server serves the whole run and keeps its replies between tests, so a new test should
    // use a path not yet taken.
    LoopbackServer server;
};

// Supplies a QCoreApplication, whose event loop the queued signals need, without a GUI. The moc
// include below is required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestLinkExtraction)
#include "tst_link_extraction.moc"
