/*
 * Compares SuggestionIndex with a slow but obvious reference: for the same names, query and limit,
 * plain_scan and the index must agree on the total and on the indices shown, in order. One index
 * serves all the queries of a row, so whatever it keeps from one query to the next is tested along
 * with the ranking.
 */
#include "base/text.h"
#include "catalogue/suggestion_index.h"

#include <QRandomGenerator>
#include <QTest>

#include <algorithm>
#include <tuple>
#include <vector>

namespace {

// The ranking stated plainly: every name lower-cased and searched, all the
// matches sorted stably, the first `limit` of them shown.
SuggestionIndex::Matches plain_scan(const QStringList &names, const QString &query, qsizetype limit)
{
    struct Found {
        bool not_prefix;
        qsizetype length;
        qsizetype index;
    };
    std::vector<Found> found;
    for (qsizetype i = 0; i < names.size(); ++i) {
        const qsizetype at = full_lower_case(with_lone_surrogates_replaced(names[i])).indexOf(query);
        if (at >= 0)
            found.push_back({at != 0, code_point_count(names[i]), i});
    }
    // False sorts before true, so names that begin with the query lead, then shorter ones, and the
    // stable sort keeps catalogue order among equals. For "b" in ab, cd, abcd, xa, bx, b the
    // result is 5, 4, 0, 2.
    std::stable_sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
        return std::tie(a.not_prefix, a.length) < std::tie(b.not_prefix, b.length);
    });
    SuggestionIndex::Matches matches;
    // Counted before the limit applies, so a limit of 0 shows nothing but still reports the full
    // total.
    matches.total = qsizetype(found.size());
    for (qsizetype i = 0; i < std::min(limit, matches.total); ++i)
        matches.shown.append(found[size_t(i)].index);
    return matches;
}

// Titles of one to five words picked at random.
QStringList generated_names(int count, const QStringList &words)
{
    // The fixed seed gives the same names on each run, so a failure can be repeated.
    QRandomGenerator random(2024);
    QStringList names;
    for (int i = 0; i < count; ++i) {
        QStringList title;
        for (int k = 1 + random.bounded(5); k > 0; --k)
            title.append(words[random.bounded(words.size())]);
        names.append(title.join(u' '));
    }
    return names;
}

} // namespace

class TestCatalogueSearch final : public QObject {
    Q_OBJECT

private slots:
    void matches_a_plain_scan_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("typed"); // the search field's texts, one after the other

        const QStringList titles =
            generated_names(3000, {"Star",  "of",   "the",    "Crown", "Harbor",  "Starfall", "Ashes",
                                   "Iron",  "Tide", "Quest",  "Ii",    "Saga",    "Stag",     "Rust",
                                   "River", "War",  "Warden", "A",     "Eternal", "Sky"});
        // Texts grow, shrink and change outright. Going from "star of t" back to "sta" must bring
        // back names that the longer query had ruled out.
        QTest::addRow("titles typed on, taken back and replaced")
            << titles
            << QStringList{"s",   "st", "sta",     "star",   "star ", "star o", "star of", "star of t",
                           "sta", "s",  "",        "e",      "er",    "ern",    "ter",     "eternal sky",
                           "w",   "wa", "war",     "warden", "q",     "zz",     " ",       "a",
                           "ar",  "r",  "tide ii", "ii",     "i",     "St",     "STAR",    "crown of the"};
        // Joined end to end, ab and cd would contain "bc", cd and abcd "dab", xa and bx "xab".
        // Only abcd really contains "bc", and no name contains the other two.
        QTest::addRow("a match may not run from one name into the next")
            << QStringList{"ab", "cd", "abcd", "xa", "bx", "b"}
            << QStringList{"bc", "b", "ab", "abc", "ax", "dab", "xab", "a", "d"};

        const auto u = [](QStringView text) { return text.toString(); };
        // Lower-casing can change a text's length: U+0130 becomes i and a combining dot. A lone
        // surrogate counts as U+FFFD, so that query finds the name too, and the query of one null
        // character is not an empty one.
        QTest::addRow("other scripts and full case mappings")
            << QStringList{u(u"Stra\u00DFe"),
                           "Strasse",
                           u(u"\u039F\u03B4\u03BF\u03C2 Home"),
                           u(u"\u039F\u0394\u039F\u03A3"),
                           u(u"\u0130stanbul Nights"),
                           u(u"X\U0001D538\U0001D538"),
                           u(u"\uFEFFAb\u180E"),
                           u(u"Caf\u00E9 \u00C9toile"),
                           u(u"lone\xD800 half"),
                           QString::fromUtf16(u"nul\u0000 inside", 11),
                           u(u"\u30B2\u30FC\u30E0")}
            << QStringList{u(u"\u00DF"),     "ss",
                           u(u"\u03A3"),     u(u"\u03C2"),
                           u(u"\u0130"),     "i",
                           u(u"\U0001D538"), "x",
                           u(u"\uFEFF"),     u(u"\u00E9"),
                           u(u"\u00C9t"),    u(u"\xD800"),
                           u(u"\uFFFD"),     QString(QChar(0)),
                           u(u"\u30FC"),     u(u"\u30B2\u30FC")};

        QStringList with_empty = titles.mid(0, 500);
        // The empty name matches none of these queries, but the names behind it must keep their
        // own indices.
        with_empty.insert(250, QString());
        QTest::addRow("an empty name among them")
            << with_empty << QStringList{"s", "st", "star", "a", "ar", "."};

        // The runs are 20 to 109 letters long, so the query of 100 letters matches only some of
        // the names made of a.
        QStringList long_names;
        for (int i = 0; i < 300; ++i)
            long_names.append(QString(20 + i % 90, QChar(u'a' + i % 3)) + u" the end of " +
                              QString::number(i));
        QTest::addRow("long names, long queries")
            << long_names << QStringList{QString(70, u'a'), QString(64, u'a'),
                                         QString(17, u'b'), QString(30, u'c') + u" the",
                                         "end of 2",        "the end of 29",
                                         "a the",           QString(100, u'a')};

        QTest::addRow("one name") << QStringList{"Quest"} << QStringList{"q", "qu", "x", "est", "questing"};
        QTest::addRow("no names") << QStringList{} << QStringList{"a", "ab"};
    }

    // The queries come in the order typed: each search may only look among
    // the matches of the one before.
    void matches_a_plain_scan()
    {
        QFETCH(QStringList, names);
        QFETCH(QStringList, typed);

        // Built once for the row; a new index per query would hide mistakes in what is carried
        // over.
        SuggestionIndex index(names);
        for (const QString &text : std::as_const(typed)) {
            const QString query = search_query(text);
            if (query.isEmpty())
                continue;
            // Asking again with another limit must not disturb the result: the total stays the
            // same while the number shown varies from none to all.
            for (const qsizetype limit : {qsizetype(30), qsizetype(1), qsizetype(0), names.size()}) {
                const SuggestionIndex::Matches found = index.find(query, limit);
                const SuggestionIndex::Matches expected = plain_scan(names, query, limit);
                QCOMPARE(found.total, expected.total);
                QCOMPARE(found.shown, expected.shown);
            }
        }
    }
};

QTEST_APPLESS_MAIN(TestCatalogueSearch)
#include "tst_catalogue_search.moc"
