/*
 * Checks how a raw name or a web address becomes a readable title, and that two implementations
 * give the same one. A table of inputs and titles feeds a test that puts each row through
 * display_name and display_name_by_patterns. A second test glues random pieces into names whose
 * right title is not known, so there it can only compare the two functions with each other. The
 * tests share no state and may run in either order.
 */
#include "catalogue/display_name.h"

#include <QRandomGenerator>
#include <QTest>

class TestDisplayNames final : public QObject {
    Q_OBJECT

private slots:
    // Qt Test pairs this with extract_name by the _data suffix and runs that test once per row, so
    // a new case needs only a new row here.
    void extract_name_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");

        // The row's text goes through "%s" because addRow takes a printf format. The views are
        // turned into QString, the type of both columns, and are streamed in the order in which
        // the columns were added.
        const auto row = [](const char *what, QStringView input, QStringView expected) {
            QTest::addRow("%s", what) << input.toString() << expected.toString();
        };

        // Separators, version tags, years and small words.
        row("tag goes, year goes, number after the tag stays", u"cyberpunk-2077-v2-1-phantom-liberty",
            u"Cyberpunk 1 Phantom Liberty");
        row("small word first stays lower", u"the-witcher-3-wild-hunt-complete-edition",
            u"the Witcher 3 Wild Hunt Complete Edition");
        // A tag needs a digit behind its v, so the lone v here is an ordinary word and gets its
        // capital.
        row("capital V is no tag", u"grand-theft-auto-v-premium-edition",
            u"Grand Theft Auto V Premium Edition");
        row("roman numeral and year", u"call-of-duty-modern-warfare-ii-2022",
            u"Call of Duty Modern Warfare Ii");
        row("year at the end", u"god-of-war-2018", u"God of War");
        row("underscores and dashes", u"the_lord-of_the-rings", u"the Lord of the Rings");
        row("small words in capitals", u"OF-THE-AND", u"of the and");
        row("every small word stays lower",
            u"war-IN-the-north-ON-fire-AT-dawn-TO-arms-FOR-glory-WITH-friends",
            u"War in the North on Fire at Dawn to Arms for Glory with Friends");
        row("dotted tag", u"game-v1.0.5-final", u"Game Final");
        // The tag can't take the last dot, as no word boundary follows a dot at the end of the
        // text. Only v1 goes, and the dot is left as a word of its own.
        row("dot after the tag remains", u"game-v1.", u"Game .");
        row("tag and four digits only as whole words", u"doom-eternal-v6-66-rev-2", u"Doom Eternal 66 Rev 2");
        row("v inside a word is no tag", u"dev2-build", u"Dev2 Build");
        row("digits inside words and five digits stay", u"ps4-1080p-12345-edition",
            u"Ps4 1080p 12345 Edition");
        // Underscores would hide the boundaries around v2 and 2019, yet both have to go. The title
        // comes out right only if the parts count as separate words by then.
        row("underscore is a word character for the boundaries", u"x_v2_2019_III", u"X Iii");
        row("dot inside a word", u"some.game", u"Some.game");
        row("prefix test is case-sensitive", u"HTTP-game", u"Http Game");
        row("http prefix without scheme", u"httpgame-name", u"Httpgame Name");
        row("empty", u"", u"Unknown Game");
        row("only a year", u"2018", u"Unknown Game");
        row("only a slash", u"/", u"Unknown Game");
        row("only separators", u"---", u"Unknown Game");
        row("only a tag", u"v1.0", u"Unknown Game");
        // There is no boundary between 3 and b, so the tag gives back the 3 and ends after the
        // second dot: "v1.2." goes and "3b" stays.
        row("tag ends where a word boundary allows", u"game-v1.2.3b", u"Game 3b");
        row("double dot inside a tag", u"game-v1..2-x", u"Game X");
        row("tag between dots", u"x.v2.y", u"X.y");
        row("tag glued to letters is no tag", u"v2b-game", u"V2b Game");
        // The tag is matched before the year could be: v1.2019 goes as a whole, leaving no stray
        // "v1" or dot.
        row("four digits after a tag's dot go with the tag", u"game-v1.2019", u"Game");
        row("tab, line feed and vertical tab part words", u"a\tb\nc\vd", u"A B C D");

        // Addresses.
        row("address with trailing slash", u"https://catalogue.example/hogwarts-legacy/", u"Hogwarts Legacy");
        row("query and fragment cut", u"https://catalogue.example/elden-ring-v1.02.3/?x=1#top",
            u"Elden Ring");
        // The path /2023/05/my-game/ loses its last slash and the year, which leaves "/05/my
        // game". A capital goes only to the start of a word parted by white space, and the first
        // word starts with a slash, so "my" stays lower.
        row("year segment removed, inner slashes stay", u"https://catalogue.example/2023/05/my-game/",
            u"/05/my Game");
        row("parameters cut from the last segment only", u"https://catalogue.example/a;b/c-d;e", u"A;b/c D");
        row("address without a path", u"https://catalogue.example", u"Unknown Game");
        row("address with a port and no path", u"http://host:80", u"Unknown Game");
        row("parameters of earlier segments stay", u"http://host/a_b;c/d-e;f?g#h", u"A B;c/d E");
        row("percent escapes are not decoded", u"https://catalogue.example/new%20game", u"New%20game");
        row("valid bracketed host", u"http://[2001:db8::1]:8080/old-keep", u"Old Keep");
        // A scheme followed by a colon is enough for an address; without the two slashes there is
        // no host, and the rest is the path.
        row("scheme without authority", u"http:tide-runner", u"Tide Runner");
        row("no valid scheme: the whole text is the path", u"http game: the remake",
            u"Http Game: the Remake");
        row("no valid scheme: no authority either", u"https_mirror://host/a-b", u"Https Mirror://host/a B");
        // An address that can't be parsed is kept whole. Dashes and underscores still become
        // spaces, but each letter that follows a non-letter is raised, which is why the rows below
        // expect 1X and 2Nd.
        row("unclosed bracket takes the fallback", u"https://[bad-host/some_game",
            u"Https://[Bad Host/Some Game");
        row("closing bracket alone takes the fallback", u"https://bad]host/some-game",
            u"Https://Bad]Host/Some Game");
        row("bracketed host that is no IPv6 address", u"https://[zz::1x]/2nd-run",
            u"Https://[Zz::1X]/2Nd Run");
        row("bracketed IPv4 address is rejected", u"https://[127.0.0.1]/a-b", u"Https://[127.0.0.1]/A B");
        row("stray closing bracket after a valid host", u"https://[::1]]/a-b", u"Https://[::1]]/A B");
        row("second opening bracket left open", u"https://[::1]:80[/a-b", u"Https://[::1]:80[/A B");
        // The fallback skips the rules for small words and years: "The" and "Of" get capitals and
        // 2018 stays.
        row("fallback keeps small words and years", u"https://[x/the-war-of-2018",
            u"Https://[X/The War Of 2018");

        // Other scripts and the full case mappings.
        row("Arabic-Indic year", u"game-\u0662\u0660\u0662\u0663", u"Game");
        // Digits of other scripts count as digits, for tags as well as for years.
        row("Arabic-Indic version tag", u"game-v\u0662-final", u"Game Final");
        row("caseless script", u"\u0644\u0639\u0628\u0629-\u0643\u0628\u064A\u0631\u0629",
            u"\u0644\u0639\u0628\u0629 \u0643\u0628\u064A\u0631\u0629");
        row("Greek final sigma",
            u"\u039F\u0394\u03A5\u03A3\u03A3\u0395\u0391\u03A3-\u03A4\u0397\u03A3-\u0393\u0397\u03A3",
            u"\u039F\u03B4\u03C5\u03C3\u03C3\u03B5\u03B1\u03C2 \u03A4\u03B7\u03C2 \u0393\u03B7\u03C2");
        // Raising one letter can yield two, so a title may be longer than its input. The sharp s
        // inside the second word is left alone.
        row("sharp s titles to two letters", u"\u00DFig-stra\u00DFe", u"Ssig Stra\u00DFe");
        row("digraph takes its title form", u"\u01C6ungla-\u01C4AMA", u"\u01C5ungla \u01C5ama");
        row("ligature titles to two letters", u"\uFB01re-walk", u"Fire Walk");
        // The first letter is already its own title form and must be kept. Lowering the whole word
        // first would split it into an i and a combining dot, which no longer raises to this
        // single character.
        row("dotted capital I lowers to two characters", u"\u0130STANBUL-nights", u"\u0130stanbul Nights");
        row("combining mark after the first letter", u"e\u0301cole-de-nuit", u"E\u0301cole De Nuit");
        // These letters take two UTF-16 units each, so the first letter has to be read as a pair
        // to find its capital.
        row("non-BMP letters", u"\U00010428\U0001042F\U00010445-quest",
            u"\U00010400\U0001042F\U00010445 Quest");
        row("non-BMP year digits", u"star-\U0001D7DA\U0001D7D8\U0001D7D9\U0001D7E1", u"Star");
        row("three digits are no year", u"game-\u0662\u0660\u0662", u"Game \u0662\u0660\u0662");
        row("ideographic space and no-break space", u"sky\u3000high\u00A0road", u"Sky High Road");
        row("Mongolian vowel separator is no white space", u"a\u180Eb", u"A\u180Eb");
        row("only a Mongolian vowel separator", u"\u180E", u"\u180E");
        row("lone surrogate becomes a replacement character", u"game\xD800-v2", u"Game\uFFFD");
        row("fallback lowers a closing sigma to final sigma", u"https://[x/\u039F\u0394\u039F\u03A3-two",
            u"Https://[X/\u039F\u03B4\u03BF\u03C2 Two");
        row("fallback keeps a zero width no-break space", u"https://[bad/a\uFEFF", u"Https://[Bad/A\uFEFF");
    }

    void extract_name()
    {
        // QCOMPARE leaves the function when it fails, so a row that fails for display_name is not
        // tried on the patterns.
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(display_name(input), expected);
        QCOMPARE(display_name_by_patterns(input), expected);
    }

    // The hand-written scanner against the regular expressions, on names
    // put together from the pieces the rules care about.
    void agrees_with_the_patterns()
    {
        QStringList pieces =
            QStringView(u"http|https://|http://[::1]|//host/|http:|v|v1|v2.3|v10.|.|2019|12345|0|"
                        u"of|the|With|-|_|/| |\t|\n|;|?|#|[|]|:|a|Z|game|Quest|\u00E9|\u0130|"
                        u"\u03A3|\u3000|\u0662\u0660\u0662\u0663")
                .toString()
                .split(u'|');
        // The NUL is added apart from the others because a view of a literal ends at its first
        // NUL.
        pieces.append(QString(QChar(0)));
        // The fixed seed builds the same names in every run, so a mismatch can be repeated.
        QRandomGenerator random(7);
        for (int n = 0; n < 30000; ++n) {
            QString name;
            // The count is drawn once per name, from 0 to 9 pieces. A draw of 0 leaves the name
            // empty, so that case is compared too.
            for (int k = random.bounded(10); k > 0; --k)
                name += pieces[random.bounded(pieces.size())];
            QCOMPARE(display_name(name), display_name_by_patterns(name));
        }
    }
};

// No application object is created, so nothing called from here may depend on one. The moc include
// has to follow because the Q_OBJECT class is defined in a source file.
QTEST_APPLESS_MAIN(TestDisplayNames)
#include "tst_display_names.moc"
