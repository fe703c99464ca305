/*
 * Checks how part links become display names, an optional flag and file names, and how byte counts
 * become text. Most tests are pairs: a data function fills a table of inputs and expected results,
 * and the test of the same name runs once for each row. File names come from extract_filename,
 * whose flag selects between two sets of rules, one for optional and one for required parts. The
 * one test outside the tables captures standard output to check what is printed when a name cannot
 * be derived.
 */
#include "download/part_naming.h"

#include <QTemporaryFile>
#include <QTest>

#include <cstdio>
#include <limits>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

constexpr auto domain = "dl.host.test";
const QString host = QString::fromLatin1(domain);

// A part link on the file host: scheme, domain, then the tail.
QString link(const QString &tail)
{
    return u"https://" % QLatin1StringView(domain) % tail;
}

// Redirects standard output (the descriptor, so stdio and anything else
// writing there is caught) into a temporary file until text() is called.
class StdoutCapture final {
public:
    // Text already buffered is flushed first, so it goes to the real output and not into the file.
    // If the temporary file cannot be opened, nothing is redirected and active() stays false.
    StdoutCapture()
    {
        if (!file.open())
            return;
        std::fflush(stdout);
        saved = ::dup(STDOUT_FILENO);
        ::dup2(file.handle(), STDOUT_FILENO);
    }
    // Puts the output back when a failed check leaves the scope early, so that later test messages
    // do not vanish into the file.
    ~StdoutCapture() { restore(); }
    Q_DISABLE_COPY_MOVE(StdoutCapture)

    bool active() const { return saved >= 0; }

    // Ends the capture for good: the output is restored first, which also flushes the last text
    // into the file, and only then is the file read from its start.
    QString text()
    {
        restore();
        file.seek(0);
        return QString::fromUtf8(file.readAll());
    }

private:
    void restore()
    {
        if (saved < 0)
            return;
        // Must come before the descriptor is switched back, or text still in the stdio buffer
        // would land on the real output and be absent from the capture.
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        // Makes a second call do nothing, as happens when the destructor runs after text().
        saved = -1;
    }

    QTemporaryFile file;
    // The duplicate of the original standard output, owned here until restore() closes it; -1
    // means that nothing is redirected.
    int saved = -1;
};

} // namespace

class TestPartNaming final : public QObject {
    Q_OBJECT

private slots:
    void failed_derivation_falls_back_with_one_console_line()
    {
        // Without a file host domain the optional name cannot be derived.
        QString name;
        QString console;
        {
            StdoutCapture capture;
            QVERIFY(capture.active());
            name = extract_filename(link(u"/k7Qx2/files"_s), QStringLiteral("Star Harbor"), true, QString());
            console = capture.text();
        }
        QCOMPARE(name, QStringLiteral("optional_file.zip"));
        QCOMPARE(console, QStringLiteral("Error in extract_filename: the file host domain is empty\n"));
        // The same link with a domain gives a real name, which shows that the fallback above came
        // from the empty domain and not from the link.
        QCOMPARE(extract_filename(link(u"/k7Qx2/files"_s), QString(), true, host),
                 QStringLiteral("files.zip"));
    }

    // The display name is the piece after the last slash, with query and fragment kept, if it has
    // at least 5 characters; otherwise the caller's fallback is returned. A link without a slash
    // counts as one piece.
    void display_name_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("expected");
        const QString fallback = QStringLiteral("download_part_3");
        QTest::addRow("last piece kept with fragment")
            << link(u"/k7Qx2#Star_Harbor_part01.rar"_s) << QStringLiteral("k7Qx2#Star_Harbor_part01.rar");
        QTest::addRow("query kept") << link(u"/files/pack.rar?sig=1"_s) << QStringLiteral("pack.rar?sig=1");
        QTest::addRow("5 characters") << link(u"/DLC01"_s) << QStringLiteral("DLC01");
        QTest::addRow("4 characters") << link(u"/DLC1"_s) << fallback;
        QTest::addRow("ends with slash") << link(u"/selective/"_s) << fallback;
        QTest::addRow("whole link without slash") << QStringLiteral("bonus") << QStringLiteral("bonus");
        QTest::addRow("whole link too short") << QStringLiteral("bonu") << fallback;
        QTest::addRow("empty link") << QString() << fallback;
        // Four code points in eight UTF-16 units.
        QTest::addRow("4 letters outside the BMP") << link(u"/𝔸𝔹𝔻𝔼"_s) << fallback;
        // Length is counted in code points: these five letters take ten UTF-16 units, and the four
        // in the row above take eight, which would pass a limit of 5 units.
        QTest::addRow("5 letters outside the BMP") << link(u"/𝔸𝔹𝔻𝔼𝔽"_s) << QStringLiteral("𝔸𝔹𝔻𝔼𝔽");
    }

    void display_name()
    {
        // The fetched variable hides the helper function link() inside this test; the data
        // functions call the helper.
        QFETCH(QString, link);
        QFETCH(QString, expected);
        QCOMPARE(link_display_name(link, QStringLiteral("download_part_3")), expected);
    }

    // Keywords are looked for in the last piece only, without regard to case and anywhere within a
    // word. A piece too short to be a display name cannot match, so /dlc is not optional while
    // /DLC01 is.
    void keyword_test_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("optional");
        QTest::addRow("keyword in fragment") << link(u"/k7Qx2#Star_Harbor_Bonus_OST.zip"_s) << true;
        QTest::addRow("no keyword") << link(u"/k7Qx2#Star_Harbor_part01.rar"_s) << false;
        QTest::addRow("keyword piece too short") << link(u"/dlc"_s) << false;
        QTest::addRow("case ignored") << link(u"/DLC01"_s) << true;
        // The piece after the last slash is empty here, and the keyword before it does not count.
        QTest::addRow("keyword only before last slash") << link(u"/selective/"_s) << false;
        QTest::addRow("keyword inside name") << link(u"/setup-selective-english.bin"_s) << true;
        QTest::addRow("keyword inside longer word") << link(u"/xdlcs"_s) << true;
        // Spelling has to match: neither the hyphenated form nor, in the next row, the singular
        // counts as a keyword.
        QTest::addRow("add-on is not addon") << link(u"/k7Qx2#Add-on_Pack.zip"_s) << false;
        QTest::addRow("extra is not extras") << link(u"/Extra_Maps.zip"_s) << false;
        QTest::addRow("each keyword: optional") << link(u"/OptionalFiles"_s) << true;
        QTest::addRow("each keyword: extras") << link(u"/k7Qx2#EXTRAS"_s) << true;
        QTest::addRow("each keyword: addon") << link(u"/AddOns.zip"_s) << true;
        QTest::addRow("whole link keyword") << QStringLiteral("bonus") << true;
        QTest::addRow("keyword among other letters") << link(u"/Über-DLC-Päck"_s) << true;
        // Full mapping: capital I with dot becomes "i" plus a combining dot.
        QTest::addRow("dotted capital I breaks the keyword") << link(u"/SELECTİVE_Pack"_s) << false;
        // Ignoring case does not fold full-width letters to their ASCII forms, so they do not
        // match.
        QTest::addRow("full-width letters are no keyword") << link(u"/ＤＬＣ_Pack"_s) << false;
        // Five UTF-16 units but four code points: the fallback, no keyword.
        QTest::addRow("short piece outside the BMP") << link(u"/𝔸dlc"_s) << false;
    }

    void keyword_test()
    {
        QFETCH(QString, link);
        QFETCH(bool, optional);
        QCOMPARE(link_is_optional(link), optional);
    }

    // The text after the last # names the file if it has at least 3 characters. Otherwise the path
    // is walked from its end, past ignored, empty and short segments; if none is left, the last
    // segment may still serve, and after that the fixed name optional_file.zip. A name without a
    // dot gets .zip added.
    void optional_file_name_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("expected");
        QTest::addRow("fragment") << link(u"/k7Qx2#Bonus_Soundtrack.zip"_s)
                                  << QStringLiteral("Bonus_Soundtrack.zip");
        QTest::addRow("fragment, extension added")
            << link(u"/k7Qx2#Artbook"_s) << QStringLiteral("Artbook.zip");
        QTest::addRow("last of several fragments") << link(u"/a#b#Extras"_s) << QStringLiteral("Extras.zip");
        QTest::addRow("fragment too short, walk") << link(u"/k7Qx2#ab"_s) << QStringLiteral("k7Qx2.zip");
        QTest::addRow("walk, query cut off")
            << link(u"/files/dlc_pack.rar?sig=1"_s) << QStringLiteral("dlc_pack.rar");
        // From the end, download is ignored and xy is too short, so files is taken.
        QTest::addRow("walk skips ignored and short")
            << link(u"/files/xy/download"_s) << QStringLiteral("files.zip");
        QTest::addRow("walk skips empty segments") << link(u"/files//"_s) << QStringLiteral("files.zip");
        // The walk finds nothing, since xy is too short and the domain is ignored, so the last
        // segment is used although it is on the ignored list. The next row does the same with a
        // short one.
        QTest::addRow("last segment ignored but named")
            << link(u"/xy/download"_s) << QStringLiteral("download.zip");
        QTest::addRow("filtered segment") << link(u"/ab"_s) << QStringLiteral("ab.zip");
        QTest::addRow("nothing left") << link(u"/"_s) << QStringLiteral("optional_file.zip");
        QTest::addRow("fragment too short, nothing left")
            << link(u"/#x"_s) << QStringLiteral("optional_file.zip");
        // The fragment is taken whole before the path is split, so its slash becomes an underscore
        // and does not start a new segment.
        QTest::addRow("fragment with slash")
            << link(u"/k7Qx2#docs/readme"_s) << QStringLiteral("docs_readme.zip");
        QTest::addRow("dot segments") << link(u"/./.."_s) << QStringLiteral("optional_file.zip");
        QTest::addRow("link ending in /. never names the file .")
            << link(u"/."_s) << QStringLiteral("optional_file.zip");
        QTest::addRow("whole link download")
            << QStringLiteral("download") << QStringLiteral("optional_file.zip");
        // The bare word in the row above gives the fallback, but once a query has been cut off the
        // same word is accepted as a name.
        QTest::addRow("whole link download with query")
            << QStringLiteral("download?x=1") << QStringLiteral("download.zip");
        QTest::addRow("whole link empty") << QString() << QStringLiteral("optional_file.zip");
        // Ignored segments match exactly, letter case included.
        QTest::addRow("domain in capitals is no ignored segment")
            << QStringLiteral("https://DL.HOST.TEST/ab") << QStringLiteral("DL.HOST.TEST");
        // Each slash turns into an underscore, so the result is a single file name with no folder
        // part. It contains dots, so no .zip is added.
        QTest::addRow("fragment climbing out of the folder")
            << link(u"/k7Qx2#../../etc/passwd"_s) << QStringLiteral(".._.._etc_passwd");
        QTest::addRow("fragment with backslash") << link(u"/k7Qx2#..\\evil"_s) << QStringLiteral(".._evil");
        QTest::addRow("fragment of two dots is too short")
            << link(u"/k7Qx2#.."_s) << QStringLiteral("k7Qx2.zip");
        // The _s literal keeps its full length, so the NUL and the text after it reach the
        // function; a plain C string would end at Art.
        QTest::addRow("NUL in fragment") << link(u"/k7Qx2#Art\0book.pdf"_s) << QStringLiteral("Art_book.pdf");
        QTest::addRow("fragment of 2 letters outside the BMP")
            << link(u"/k7Qx2#𝔸𝔹"_s) << QStringLiteral("k7Qx2.zip");
        // Three code points are just enough, as with the fragment limit; the two letters in the
        // row above fill four UTF-16 units and are still too short.
        QTest::addRow("segment of 3 letters outside the BMP") << link(u"/𝔸𝔹𝔻"_s) << QStringLiteral("𝔸𝔹𝔻.zip");
    }

    void optional_file_name()
    {
        QFETCH(QString, link);
        QFETCH(QString, expected);
        QCOMPARE(extract_filename(link, QStringLiteral("Star Harbor"), true, host), expected);
    }

    // The name is the cleaned game name, an underscore and the link's piece after its last
    // underscore, or after its last slash if it has no underscore. An empty piece, or one that is
    // the whole link, is replaced by part.zip. Unlike optional names, a piece without an extension
    // stays as it is.
    void required_file_name_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("game_name");
        QTest::addColumn<QString>("expected");
        const QString game = QStringLiteral("Star Harbor: Deluxe Edition");
        QTest::addRow("piece after last underscore")
            << link(u"/k7Qx2#Star_Harbor_part01.rar"_s) << game
            << QStringLiteral("Star Harbor Deluxe Edition_part01.rar");
        QTest::addRow("piece after last slash, no extension")
            << link(u"/k7Qx2"_s) << game << QStringLiteral("Star Harbor Deluxe Edition_k7Qx2");
        QTest::addRow("empty piece after underscore")
            << link(u"/k7Qx2#Star_Harbor_"_s) << game
            << QStringLiteral("Star Harbor Deluxe Edition_part.zip");
        QTest::addRow("empty piece after slash")
            << link(u"/"_s) << game << QStringLiteral("Star Harbor Deluxe Edition_part.zip");
        QTest::addRow("piece equals whole link")
            << QStringLiteral("k7Qx2") << game << QStringLiteral("Star Harbor Deluxe Edition_part.zip");
        // The underscore is searched for in the whole link, so it may stand before a slash: the
        // piece is a/b.rar, and its slash becomes an underscore.
        QTest::addRow("slash in piece")
            << link(u"/dl_a/b.rar"_s) << game << QStringLiteral("Star Harbor Deluxe Edition_a_b.rar");
        QTest::addRow("backslash and NUL in piece")
            << link(u"/dl_a\\b\0c.rar"_s) << game << QStringLiteral("Star Harbor Deluxe Edition_a_b_c.rar");

        const QString part = link(u"/k7Qx2_part02.rar"_s);
        QTest::addRow("diacritics kept, punctuation and outer spaces gone")
            << part << u"  Ünïcode Spiel!  "_s << u"Ünïcode Spiel_part02.rar"_s;
        // Nothing of the game name is left, yet the joining underscore stays.
        QTest::addRow("only punctuation") << part << QStringLiteral("!?.:") << QStringLiteral("_part02.rar");
        QTest::addRow("slash dropped, dash and underscore kept")
            << part << QStringLiteral("A/B - C_D") << QStringLiteral("AB - C_D_part02.rar");
        QTest::addRow("dots dropped") << part << QStringLiteral("..") << QStringLiteral("_part02.rar");
        // The digit, the Roman numeral and the mathematical letters all count, so the test is by
        // Unicode category and by code point, not by UTF-16 unit.
        QTest::addRow("letters and digits of any script")
            << part << u"Игра ٣ Ⅻ 𝔸𝔹"_s << u"Игра ٣ Ⅻ 𝔸𝔹_part02.rar"_s;
        // Dropping the symbol leaves a space at the end, which has to be trimmed afterwards: the
        // result is Game_part02.rar with no space before the underscore.
        QTest::addRow("symbols outside the BMP dropped") << part << u"Game 🎮"_s << u"Game_part02.rar"_s;
        // Only the ordinary space is kept. Tab, no-break space and line feed are removed without a
        // replacement, so the words run together.
        QTest::addRow("other white space dropped")
            << part << u"Tab\tand\u00a0space\n"_s << QStringLiteral("Tabandspace_part02.rar");
        // A letter written as base plus combining mark loses the mark, while the single-character
        // forms in the diacritics row keep theirs.
        QTest::addRow("combining mark dropped")
            << part << u"Cafe\u0301"_s << QStringLiteral("Cafe_part02.rar");
        // The surrogate is added as a QChar because a string literal cannot spell a lone one with
        // an escape.
        QTest::addRow("lone surrogate dropped")
            << part << (u"Ga"_s + QChar(char16_t(0xd800)) + u"me"_s) << QStringLiteral("Game_part02.rar");
    }

    void required_file_name()
    {
        QFETCH(QString, link);
        QFETCH(QString, game_name);
        QFETCH(QString, expected);
        QCOMPARE(extract_filename(link, game_name, false, host), expected);
    }

    // The value is divided by 1024 until it is below 1024 or the unit is TB, then shown with one
    // decimal. Zero is the exception and has no decimal.
    void format_bytes_data()
    {
        QTest::addColumn<qint64>("value");
        QTest::addColumn<QString>("expected");
        QTest::addRow("zero") << qint64(0) << QStringLiteral("0 B");
        QTest::addRow("one byte") << qint64(1) << QStringLiteral("1.0 B");
        QTest::addRow("below a KB") << qint64(1023) << QStringLiteral("1023.0 B");
        QTest::addRow("one KB") << qint64(1024) << QStringLiteral("1.0 KB");
        // 1280 / 1024 is exactly 1.25, and a tie goes to the even digit: 1.2. In the same way 2.25
        // gives 2.2, but 3.75 gives 3.8.
        QTest::addRow("1.25 tie to even") << qint64(1280) << QStringLiteral("1.2 KB");
        QTest::addRow("2.25 tie to even") << qint64(2304) << QStringLiteral("2.2 KB");
        QTest::addRow("3.75 tie to even") << qint64(3840) << QStringLiteral("3.8 KB");
        // 1075 / 1024 is about 1.0498 and 1076 / 1024 about 1.0508, so the step from 1.0 to 1.1
        // falls between them.
        QTest::addRow("just below a tenth's half") << qint64(1075) << QStringLiteral("1.0 KB");
        QTest::addRow("just above a tenth's half") << qint64(1076) << QStringLiteral("1.1 KB");
        QTest::addRow("rounds up to 10") << qint64(10239) << QStringLiteral("10.0 KB");
        // The unit is chosen before rounding: 1023.999 is below 1024 and stays in KB, though it is
        // then shown as 1024.0.
        QTest::addRow("just below a MB") << qint64(1'048'575) << QStringLiteral("1024.0 KB");
        QTest::addRow("just above a MB") << qint64(1'048'577) << QStringLiteral("1.0 MB");
        QTest::addRow("700 MB") << qint64(734'003'200) << QStringLiteral("700.0 MB");
        QTest::addRow("1.5 GB") << qint64(1'610'612'736) << QStringLiteral("1.5 GB");
        QTest::addRow("one TB") << qint64(1'099'511'627'776) << QStringLiteral("1.0 TB");
        QTest::addRow("no unit beyond TB") << qint64(1'125'899'906'842'624) << QStringLiteral("1024.0 TB");
        // The largest value is 2^63 - 1; divided by 2^40 it rounds to 2^23, or 8388608.
        QTest::addRow("largest count")
            << std::numeric_limits<qint64>::max() << QStringLiteral("8388608.0 TB");
    }

    void format_bytes()
    {
        QFETCH(qint64, value);
        QFETCH(QString, expected);
        // The leading :: is needed because the test method of the same name hides the function
        // under test.
        QCOMPARE(::format_bytes(value), expected);
    }
};

QTEST_GUILESS_MAIN(TestPartNaming)
#include "tst_part_naming.moc"
