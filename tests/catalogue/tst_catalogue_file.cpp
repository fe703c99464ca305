/*
 * Feeds bytes to parse_catalogue and paths to read_catalogue and checks which kind of outcome
 * comes back, with its error text and names. The same records then go through display_names, which
 * must agree with display_name called on one name at a time. The parsing tests are a table of
 * inputs with one check method, while the file tests build what they need in temporary
 * directories. The last test changes the working directory and APPDIR, which belong to the whole
 * process, and puts the directory back at its end.
 */
#include "catalogue/catalogue_file.h"
#include "catalogue/display_name.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using Kind = CatalogueOutcome::Kind;

// A type used as a test column must be known to Qt's meta-type system.
Q_DECLARE_METATYPE(CatalogueOutcome::Kind)

namespace {

// A string's text as far as its first u'\0'.
QString text_up_to_null(const QString &text)
{
    // A view made from a bare pointer finds its own length by looking for the null. Text that is
    // not terminated where its string ends would therefore come out longer than the string and
    // fail the comparison.
    return QStringView(reinterpret_cast<const char16_t *>(text.utf16())).toString();
}

QStringList names_of(const QList<GameRecord> &games)
{
    QStringList names;
    for (const GameRecord &game : games)
        names.append(game.name);
    return names;
}

} // namespace

class TestCatalogueFile final : public QObject {
    Q_OBJECT

private slots:
    // Each row goes through one of three helpers, which fix the expected kind and fill the columns
    // that do not apply with empty values.
    void parse_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("error"); // whole message; for load errors only its start
        QTest::addColumn<QStringList>("names");

        const auto loads = [](const char *what, const QByteArray &bytes, const QStringList &names) {
            // addRow takes a printf format, so the row name is passed as an argument and a percent
            // sign in it would stay plain text.
            QTest::addRow("%s", what) << bytes << Kind::loaded << QString() << names;
        };
        const auto syntax = [](const char *what, const QByteArray &bytes, const char *error) {
            QTest::addRow("%s", what)
                << bytes << Kind::syntax_error << QString::fromUtf8(error) << QStringList();
        };
        const auto refused = [](const char *what, const QByteArray &bytes, const char *error) {
            QTest::addRow("%s", what)
                << bytes << Kind::load_error << QString::fromUtf8(error) << QStringList();
        };
        const QStringList none;

        loads("two entries, one without a name", R"([{"name": "hogwarts-legacy"}, {"year": 2023}])",
              {"hogwarts-legacy", ""});
        loads("empty array", "[]", none);
        // An empty object or an empty string at the top counts as an empty list. Their non-empty
        // forms, zero and null are refused further down.
        loads("empty object at top level", " {} ", none);
        loads("empty string at top level", R"("")", none);
        loads("line ends of every kind", "[\r\n{\"name\":\r\"a\"},\n{\"name\":\"b\"}\r\n]\r\n", {"a", "b"});
        // Only the last value of a repeated member is judged. In the first entry 5 would be
        // refused, but "b" replaces it; in the second null replaces "a" and leaves an empty name.
        loads("last of two names wins", R"([{"name": 5, "name": "b"}, {"name": "a", "name": null}])",
              {"b", ""});
        // Null, false, zero and empty containers all give an empty name. Zero is decided by value,
        // not by spelling: 1e-400 is too small for a double and becomes 0, so it belongs here,
        // while 1e400 is refused below.
        loads("empty-like names",
              R"([{"name":null},{"name":false},{"name":0},{"name":-0.0},{"name":0e99},)"
              R"({"name":1e-400},{"name":[]},{"name":{}}])",
              {"", "", "", "", "", "", "", ""});
        // NaN and the infinities are not standard JSON but are accepted as values. Only as a name
        // are they refused.
        loads("NaN and infinities in other members",
              R"([{"name": "a", "score": NaN, "max": Infinity, "min": -Infinity, "size": 1e400}])", {"a"});
        loads("escapes and surrogate pairs", "[{\"n\\u0061me\": \"a\\/b\\t\\\"\\\\\\ud83d\\ude00\"}]",
              {QString::fromUtf16(u"a/b\t\"\\\U0001F600")});
        loads("lone surrogate escapes become replacement characters",
              R"([{"name": "\ud800x\udc00\ud800\u0041"}])", {QString::fromUtf16(u"\uFFFDx\uFFFD\uFFFDA")});
        // The length 3 is needed because fromUtf16 would otherwise stop at the null.
        loads("escaped NUL is text", R"([{"name": "a\u0000b"}])", {QString::fromUtf16(u"a\u0000b", 3)});
        loads("UTF-8 text", "[{\"name\": \"caf\xC3\xA9-\xF0\x9F\x8E\xAE\"}]",
              {QString::fromUtf16(u"caf\u00E9-\U0001F3AE")});
        // The expected texts are made from views because QString::fromUtf16 takes a leading U+FEFF
        // for a byte-order mark and drops it.
        loads("U+FEFF inside a string is text",
              "[{\"name\": \"\xEF\xBB\xBFup\"}, {\"name\": \"\xEF\xBB\xBFu\\u0070\xEF\xBB\xBFs\"}]",
              {QStringView(u"\uFEFFup").toString(), QStringView(u"\uFEFFup\uFEFFs").toString()});
        // The member is called U+FEFF followed by "name", which is not "name", so the entry loads
        // with an empty name.
        loads("U+FEFF before a member name makes another member", "[{\"\xEF\xBB\xBFna\\u006De\": \"a\"}]",
              {""});

        syntax("byte-order mark", "\xEF\xBB\xBF[]",
               "unexpected byte-order mark at line 1, column 1 (offset 0)");
        syntax("empty file", "", "expected a value at line 1, column 1 (offset 0)");
        // CR LF is one line end and also one step of the offset: the space is 0, the line end 1,
        // the tab 2, and the text ends at 3.
        syntax("white space only", " \r\n\t", "expected a value at line 2, column 2 (offset 3)");
        syntax("positions count characters and line ends", "[\"\xC3\xA9\xF0\x9F\x98\x80\",\r\n\r1,\n  x]",
               "expected a value at line 4, column 3 (offset 13)");
        // The explicit sizes in these rows keep QByteArray from ending the input at the NUL.
        syntax("NUL inside a string", QByteArray("[\"a\0b\"]", 7),
               "control character in a string at line 1, column 4 (offset 3)");
        syntax("NUL between values", QByteArray("[1,\0]", 5),
               "expected a value at line 1, column 4 (offset 3)");
        syntax("NUL after the value", QByteArray("[]\0", 3),
               "unexpected text after the value at line 1, column 3 (offset 2)");
        // The position is that of the first character that cannot continue the literal. "Inf" is a
        // good start of "Infinity", so the bracket at offset 4 is reported; in "nan" below, the n
        // could begin "null" and the a at offset 2 is wrong.
        syntax("Inf", "[Inf]", "invalid literal at line 1, column 5 (offset 4)");
        syntax("-NaN", "[-NaN]", "invalid number at line 1, column 3 (offset 2)");
        syntax("lower-case nan", "[nan]", "invalid literal at line 1, column 3 (offset 2)");
        // The 0 is a complete number, so the 1 stands where a comma or a bracket is due.
        syntax("leading zero", "[01]", "expected ',' or ']' at line 1, column 3 (offset 2)");
        syntax("bare dot", "[1.]", "invalid number at line 1, column 4 (offset 3)");
        syntax("trailing comma", "[{},]", "expected a value at line 1, column 5 (offset 4)");
        syntax("trailing comma in an object", R"([{"name": "a",}])",
               "expected a member name in double quotes at line 1, column 15 (offset 14)");
        syntax("single quotes", "[{'name': 'a'}]",
               "expected a member name in double quotes at line 1, column 3 (offset 2)");
        syntax("missing colon", R"([{"name" "a"}])", "expected ':' at line 1, column 10 (offset 9)");
        syntax("bad escape", R"(["\x"])", "invalid escape in a string at line 1, column 4 (offset 3)");
        syntax("bad unicode escape", R"(["\u12G4"])",
               "invalid \\u escape in a string at line 1, column 7 (offset 6)");
        syntax("unterminated string", "[\"abc", "unterminated string at line 1, column 6 (offset 5)");
        syntax("unclosed object", R"([{"name": "a")", "expected ',' or '}' at line 1, column 14 (offset 13)");
        // The 5 is not an object, but the fault in the syntax further on is reported instead:
        // content is only refused in text that is well formed throughout.
        syntax("syntax error after a content error", "[5, ]",
               "expected a value at line 1, column 5 (offset 4)");
        // Nesting this deep must end in an ordinary error with an exact position. A parser that
        // called itself for each bracket could run out of stack here.
        syntax("deep unclosed nesting", QByteArray(100'000, '['),
               "expected a value at line 1, column 100001 (offset 100000)");

        refused("not UTF-8", "[{\"name\": \"\xFF\"}]", "The file is not UTF-8 text");
        // C0 AF spells "/" in two bytes where one is enough, which UTF-8 forbids.
        refused("overlong encoding", "[{\"name\": \"\xC0\xAF\"}]", "The file is not UTF-8 text");
        // ED A0 80 would decode to the surrogate U+D800, which UTF-8 does not allow either.
        refused("encoded surrogate", "[{\"name\": \"\xED\xA0\x80\"}]", "The file is not UTF-8 text");
        refused("truncated sequence", "[\"\xE2\x82", "The file is not UTF-8 text");
        // The byte is neither UTF-8 nor the start of a value; the encoding is what gets reported.
        refused("not UTF-8 wins over a syntax error", "\xFF", "The file is not UTF-8 text");
        refused("array of strings", R"(["hogwarts-legacy"])", "entry 1 must be an object, found text");
        refused("name of 5", R"([{"name": 5}])", "entry 1 has a name that is not text: a number");
        refused("name of true", R"([{"name": "a"}, {"name": true}])",
                "entry 2 has a name that is not text: true");
        refused("name of NaN", R"([{"name": NaN}])", "entry 1 has a name that is not text: a number");
        // Too large for a double, yet still a number other than zero, so it is refused and not
        // taken as empty.
        refused("name too large for a double", R"([{"name": 1e400}])",
                "entry 1 has a name that is not text: a number");
        refused("non-empty array as name", R"([{"name": [0]}])",
                "entry 1 has a name that is not text: a non-empty array");
        refused("non-empty object as name", R"([{"name": {"a": []}}])",
                "entry 1 has a name that is not text: a non-empty object");
        refused("bad name after a good one", R"([{"name": "a", "name": -1}])",
                "entry 1 has a name that is not text: a number");
        refused("non-empty object at top level", R"({"name": "a"})",
                "the catalogue must be a list of games, found an object with members");
        refused("non-empty string at top level", R"("a")",
                "the catalogue must be a list of games, found text");
        // Zero passes as an empty name but not as an empty catalogue.
        refused("number at top level", "0", "the catalogue must be a list of games, found the number zero");
        refused("null at top level", "null", "the catalogue must be a list of games, found null");
        // With every bracket closed the syntax is right, so the outcome is a load error about the
        // first entry.
        refused("deep closed nesting", QByteArray(100'000, '[') + QByteArray(100'000, ']'),
                "entry 1 must be an object, found an array");
    }

    void parse()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(Kind, kind);
        QFETCH(QString, error);
        QFETCH(QStringList, names);

        const CatalogueOutcome outcome = parse_catalogue(bytes);
        QCOMPARE(outcome.kind, kind);
        // Syntax messages are compared whole because the position is part of what is tested. For
        // the other kinds the expected text only has to begin the message, and the empty text in
        // the loaded rows begins any.
        if (kind == Kind::syntax_error)
            QCOMPARE(outcome.error, error);
        else
            QVERIFY2(outcome.error.startsWith(error), qPrintable(outcome.error));
        // Checked for the failing kinds too, where the list is empty: an outcome with an error
        // must not carry the games read before it.
        QCOMPARE(names_of(outcome.games), names);
    }

    void large_file_is_read_whole()
    {
        // A 100 MB name in an ignored member, and one more entry behind it.
        QByteArray bytes = "[{\"name\": \"a\", \"notes\": \"";
        bytes.append(QByteArray(100 * 1024 * 1024, 'x'));
        bytes.append("\"}, {\"name\": \"b\"}]");
        const CatalogueOutcome outcome = parse_catalogue(bytes);
        QCOMPARE(outcome.kind, Kind::loaded);
        QCOMPARE(names_of(outcome.games), QStringList({"a", "b"}));
    }

    void shipped_catalogue_loads()
    {
        const CatalogueOutcome outcome =
            read_catalogue(QStringLiteral(VEXLO_SOURCE_DIR "/resources/game_list.json"));
        QCOMPARE(outcome.kind, Kind::loaded);
        QVERIFY(outcome.games.size() >= 100);
        const QStringList names = display_names(outcome.games);
        // "Unknown Game" is the display name of an entry with an empty name, so its absence shows
        // that each shipped entry has a name to display.
        QVERIFY(!names.contains(QStringLiteral("Unknown Game")));
        // The set drops duplicates; equal sizes mean that no two shipped games look the same in
        // the list.
        QCOMPARE(QSet<QString>(names.begin(), names.end()).size(), names.size());
    }

    // The steps depend on their order: good.json is read while it is still readable, and only then
    // loses its permissions. The root check comes after everything that works for root as well,
    // since QSKIP leaves the method.
    void file_outcomes()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QCOMPARE(read_catalogue(dir.filePath(QStringLiteral("absent.json"))).kind, Kind::missing);

        const CatalogueOutcome directory = read_catalogue(dir.path());
        QCOMPARE(directory.kind, Kind::load_error);
        QVERIFY2(directory.error.contains(u"directory"), qPrintable(directory.error));

        // The link itself exists but its target does not, which must count as a missing file and
        // not as a failure to open.
        const QString dangling = dir.filePath(QStringLiteral("dangling.json"));
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("nowhere")), dangling));
        QCOMPARE(read_catalogue(dangling).kind, Kind::missing);

        const QString good = dir.filePath(QStringLiteral("good.json"));
        QFile file(good);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"([{"name": "god-of-war-2018"}])");
        file.close();
        const CatalogueOutcome loaded = read_catalogue(good);
        QCOMPARE(loaded.kind, Kind::loaded);
        QCOMPARE(display_names(loaded.games), QStringList({"God of War"}));

        if (geteuid() == 0)
            QSKIP("Running as root: file permissions do not stop reading");
        // An empty set of permissions takes reading away from the owner too.
        QVERIFY(file.setPermissions(QFileDevice::Permissions()));
        const CatalogueOutcome unreadable = read_catalogue(good);
        QCOMPARE(unreadable.kind, Kind::load_error);
        QVERIFY2(unreadable.error.contains(u"Permission denied"), qPrintable(unreadable.error));
    }

    // What is at the path is checked once opened, without waiting for a
    // writer and before reading anything.
    void special_files_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("error");
        // Opening a FIFO for reading normally blocks until a writer appears, and here none ever
        // does.
        QTest::addRow("FIFO") << QStringLiteral("fifo")
                              << QStringLiteral("Cannot open the file: it is not a regular file");
        // This device never reports an end, so reading it to the end would not return.
        QTest::addRow("endless device") << QStringLiteral("/dev/zero")
                                        << QStringLiteral("Cannot open the file: it is not a regular file");
        QTest::addRow("over 256 MiB")
            << QStringLiteral("large") << QStringLiteral("Cannot read the file: it is larger than 256 MiB");
    }

    void special_files()
    {
        QFETCH(QString, what);
        QFETCH(QString, error);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QString path = what;
        // "fifo" and "large" are keys for something to be made in the temporary directory; any
        // other text is used as the path itself.
        if (what == u"fifo") {
            path = dir.filePath(QStringLiteral("game_list.json"));
            QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else if (what == u"large") {
            // Sparse: no disk space is used.
            path = dir.filePath(QStringLiteral("game_list.json"));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // One byte over the limit: 268,435,457 bytes.
            QVERIFY(file.resize(256 * 1024 * 1024 + 1));
        }
        const CatalogueOutcome outcome = read_catalogue(path);
        QCOMPARE(outcome.kind, Kind::load_error);
        QCOMPARE(outcome.error, error);
    }

    void display_names_in_order_from_every_core()
    {
        // Several runs' worth, ASCII and not, addresses and empty names among them.
        QList<GameRecord> games;
        QStringList expected;
        for (int i = 0; i < 40'000; ++i) {
            const QString number = QString::number(i);
            // The first condition that holds decides, so 77 takes the accented form although 11
            // divides it as well. For example 7 gives an accented name, 11 an address, 13 an empty
            // name and 1 "the-1-stars".
            const QString name = i % 7 == 0    ? u"caf\u00E9-" + number
                                 : i % 11 == 0 ? u"https://catalogue.example/quest-v" + number
                                 : i % 13 == 0 ? QString()
                                               : u"the-" + number + u"-stars";
            games.append(GameRecord{name});
            expected.append(display_name(name));
        }
        QCOMPARE(display_names(games), expected);
    }

    // The names of a catalogue share their memory; each must still act as
    // a string of its own, and outlive the rest.
    void names_stand_alone()
    {
        QString kept_path;
        QString kept_name;
        {
            const CatalogueOutcome outcome = parse_catalogue(
                "[{\"name\": \"star-forge\"}, {\"name\": \"caf\\u00e9-ii\"}, {\"name\": \"caf\xC3\xA9-iv\"}, "
                "{\"name\": \"x\\u0041-v2\"}, {\"name\": \"\"}, {\"name\": \"/2019/\"}, {\"name\": "
                "\"https://a.example/war-2020\"}]");
            QCOMPARE(outcome.kind, Kind::loaded);
            const QStringList paths = names_of(outcome.games);
            QCOMPARE(paths, QStringList({"star-forge", QStringLiteral(u"caf\u00E9-ii"),
                                         QStringLiteral(u"caf\u00E9-iv"), "xA-v2", QString(), "/2019/",
                                         "https://a.example/war-2020"}));
            const QStringList names = display_names(outcome.games);
            for (qsizetype i = 0; i < names.size(); ++i) {
                QCOMPARE(names.at(i), display_name(paths.at(i)));
                // Each text ends where the string does.
                QCOMPARE(text_up_to_null(names.at(i)), names.at(i));
                QCOMPARE(text_up_to_null(paths.at(i)), paths.at(i));
            }
            // Changing and lengthening a copy must leave both the original and the name next to it
            // in memory as they were.
            QString changed = names.at(0);
            changed[0] = u'X';
            changed.append(u"!!!!");
            QCOMPARE(names.at(0), u"Star Forge");
            QCOMPARE(names.at(1), display_name(paths.at(1)));
            // These copies outlive the outcome and both lists, which are destroyed at the end of
            // the block.
            kept_path = paths.at(0);
            kept_name = names.at(0);
        }
        // The last holder of the memory may change its string in place.
        QCOMPARE(kept_path, u"star-forge");
        kept_name.append(u" Deluxe Edition");
        kept_path.append(u"-deluxe");
        QCOMPARE(kept_name, u"Star Forge Deluxe Edition");
        QCOMPARE(kept_path, u"star-forge-deluxe");
    }

    void resource_path_lookup()
    {
        QTemporaryDir work;
        QTemporaryDir package;
        QVERIFY(work.isValid() && package.isValid());
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(work.path()));
        // Built from the current path and not from work.path(), because the two can be spelled
        // differently when the temporary directory is reached through a symbolic link.
        const QString in_work = QDir(QDir::currentPath()).filePath(QStringLiteral("game_list.json"));

        // A value inherited from the surrounding environment would change where the lookup goes.
        qunsetenv("APPDIR");
        QCOMPARE(resource_path(QStringLiteral("game_list.json")), in_work);

        // A package root without its data folder does not count.
        qputenv("APPDIR", package.path().toUtf8());
        QCOMPARE(resource_path(QStringLiteral("game_list.json")), in_work);

        // Only the folder is created, not the file in it: the folder alone makes the lookup choose
        // the package.
        QVERIFY(QDir(package.path()).mkpath(QStringLiteral("usr/share/vexlo")));
        QCOMPARE(resource_path(QStringLiteral("game_list.json")),
                 package.path() + QStringLiteral("/usr/share/vexlo/game_list.json"));

        qunsetenv("APPDIR");
        QVERIFY(QDir::setCurrent(previous));
    }
};

QTEST_APPLESS_MAIN(TestCatalogueFile)
#include "tst_catalogue_file.moc"
