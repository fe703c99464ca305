/*
 * Drives the main window with catalogues written to a temporary working directory and checks what
 * the user would see: message boxes, status line, suggestions and tooltips. The window loads its
 * catalogue while it is being constructed, so a test puts the file in place and sets up a
 * MessageBoxCatcher before it creates the window. When loading fails, the window reports it and
 * goes on with ten sample games, which the suggestion tests use as their data.
 */
#include "app/game_search_app.h"
#include "message_box_catcher.h"
#include "test_files.h"
#include "ui/plain_tooltip_delegate.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>

#include <sys/stat.h>

namespace {

// Matched by position with sample_names below: each path there appears as the display name at the
// same index. The suggestion tests also depend on the order and the lengths of these names.
const QStringList sample_paths{
    "cyberpunk-2077-v2-1-phantom-liberty",
    "the-witcher-3-wild-hunt-complete-edition",
    "grand-theft-auto-v-premium-edition",
    "red-dead-redemption-2",
    "assassins-creed-valhalla-complete-edition",
    "call-of-duty-modern-warfare-ii-2022",
    "resident-evil-4-remake",
    "hogwarts-legacy",
    "spider-man-remastered",
    "god-of-war-2018",
};

// The names show what is dropped from a path: "2077" and "v2" go from the first, which leaves the
// 1, and "2018" from the last, while the 2 of "red-dead-redemption-2" stays.
const QStringList sample_names{
    "Cyberpunk 1 Phantom Liberty",
    "the Witcher 3 Wild Hunt Complete Edition",
    "Grand Theft Auto V Premium Edition",
    "Red Dead Redemption 2",
    "Assassins Creed Valhalla Complete Edition",
    "Call of Duty Modern Warfare Ii",
    "Resident Evil 4 Remake",
    "Hogwarts Legacy",
    "Spider Man Remastered",
    "God of War",
};

const QString sample_status = QStringLiteral("Using sample game data (10 games)");

QStringList paths_of(const QList<GameRecord> &games)
{
    QStringList paths;
    for (const GameRecord &game : games)
        paths.append(game.name);
    return paths;
}

QStringList shown(const QListWidget *list)
{
    QStringList texts;
    for (int i = 0; i < list->count(); ++i)
        texts.append(list->item(i)->text());
    return texts;
}

} // namespace

class TestCatalogueWindow final : public QObject {
    Q_OBJECT

private slots:
    // Runs once before all the tests. APPDIR could send the lookup to a package folder, so it is
    // removed, and the working directory becomes the place where the catalogue is looked for.
    void initTestCase()
    {
        qunsetenv("APPDIR");
        QVERIFY(work_dir.isValid());
        QVERIFY(QDir::setCurrent(work_dir.path()));
    }

    // Runs before each test and each data row. The first call removes a file or FIFO, the second
    // the directory that one row creates. A leftover would make a test that counts on the sample
    // games load something else.
    void init()
    {
        QFile::remove(catalogue_path());
        QDir(work_dir.path()).rmdir(QStringLiteral("game_list.json"));
    }

    void loading_outcomes_data()
    {
        QTest::addColumn<QByteArray>("file"); // "<directory>", "<fifo>" or "<absent>" for no file
        QTest::addColumn<int>("icon");        // QMessageBox::NoIcon when no box comes up
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text"); // %1 stands for the catalogue's path
        QTest::addColumn<QString>("first_status");
        QTest::addColumn<QString>("final_status");
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QStringList>("names");

        // A failing load always ends with the sample games, so the helper fills in the final
        // status, paths and names itself. The row only gives the box and the status seen while
        // that box is up.
        const auto fails = [](const char *what, const QByteArray &file, QMessageBox::Icon icon,
                              const char *title, const char *text, const char *first_status) {
            QTest::addRow("%s", what)
                << file << int(icon) << QString::fromUtf8(title) << QString::fromUtf8(text)
                << QString::fromUtf8(first_status) << sample_status << sample_paths << sample_names;
        };
        // No box comes up here, so the status fills both columns and only the final one is
        // compared.
        const auto loads = [](const char *what, const QByteArray &file, const char *status,
                              const QStringList &paths, const QStringList &names) {
            QTest::addRow("%s", what)
                << file << int(QMessageBox::NoIcon) << QString() << QString() << QString::fromUtf8(status)
                << QString::fromUtf8(status) << paths << names;
        };

        fails("absent file", "<absent>", QMessageBox::Warning, "Database Missing",
              "The game database file '%1' was not found.\nPlease ensure the file exists in the same "
              "directory.",
              "Game database not found - Please add game_list.json");
        fails("directory at the path", "<directory>", QMessageBox::Critical, "Load Error",
              "Error loading game database:\nCannot open the file: file to open is a directory",
              "Error loading database");
        fails("FIFO at the path", "<fifo>", QMessageBox::Critical, "Load Error",
              "Error loading game database:\nCannot open the file: it is not a regular file",
              "Error loading database");
        fails("byte-order mark", "\xEF\xBB\xBF[]", QMessageBox::Critical, "JSON Error",
              "Error parsing the game database:\nunexpected byte-order mark at line 1, column 1 (offset 0)",
              "Invalid JSON file format");
        fails("empty file", "", QMessageBox::Critical, "JSON Error",
              "Error parsing the game database:\nexpected a value at line 1, column 1 (offset 0)",
              "Invalid JSON file format");
        // CR LF counts as one character: fifteen characters come before it, it takes offset 15
        // itself, and the bracket follows at 16.
        fails("syntax error after a CR LF", "[{\"name\": \"a\"},\r\n]", QMessageBox::Critical, "JSON Error",
              "Error parsing the game database:\nexpected a value at line 2, column 1 (offset 16)",
              "Invalid JSON file format");
        fails("deep nesting", QByteArray(100'000, '['), QMessageBox::Critical, "JSON Error",
              "Error parsing the game database:\nexpected a value at line 1, column 100001 (offset 100000)",
              "Invalid JSON file format");
        // Here the offset is in bytes, since text that cannot be decoded has no characters to
        // count. Fourteen bytes, 0 to 13, come before E9, which would need continuation bytes
        // after it but is followed by a quote.
        fails("not UTF-8", "[{\"name\": \"caf\xE9\"}]", QMessageBox::Critical, "Load Error",
              "Error loading game database:\nThe file is not UTF-8 text (invalid byte at byte offset 14)",
              "Error loading database");
        fails("array of strings", "[\"hogwarts-legacy\"]", QMessageBox::Critical, "Load Error",
              "Error loading game database:\nentry 1 must be an object, found text",
              "Error loading database");
        fails("name of 5", "[{\"name\": \"a\"}, {\"name\": 5}]", QMessageBox::Critical, "Load Error",
              "Error loading game database:\nentry 2 has a name that is not text: a number",
              "Error loading database");
        fails("non-empty object at top level", "{\"games\": []}", QMessageBox::Critical, "Load Error",
              "Error loading game database:\nthe catalogue must be a list of games, found an object with "
              "members",
              "Error loading database");

        loads("one entry", "[{\"name\": \"hogwarts-legacy\"}]", "Loaded 1 games from database",
              {"hogwarts-legacy"}, {"Hogwarts Legacy"});
        loads("entry without a name", "[{\"name\": \"hogwarts-legacy\"}, {\"id\": 2}]",
              "Loaded 2 games from database", {"hogwarts-legacy", ""}, {"Hogwarts Legacy", "Unknown Game"});
        // Each of these values becomes an empty path, and an empty path is displayed as "Unknown
        // Game".
        loads("empty-like names", "[{\"name\": null}, {\"name\": []}, {\"name\": 0}]",
              "Loaded 3 games from database", {"", "", ""}, {"Unknown Game", "Unknown Game", "Unknown Game"});
        loads("last name wins, other members ignored",
              "[{\"name\": \"x\", \"size\": 1e400, \"rating\": NaN, \"name\": \"god-of-war-2018\"}]",
              "Loaded 1 games from database", {"god-of-war-2018"}, {"God of War"});
        // The path keeps the replacement character and the version ending; the display name keeps
        // only the former.
        loads("lone surrogate escape", "[{\"name\": \"game\\ud800-v2\"}]", "Loaded 1 games from database",
              {QString::fromUtf16(u"game\uFFFD-v2")}, {QString::fromUtf16(u"Game\uFFFD")});
        loads("empty array", "[]", "Loaded 0 games from database", {}, {});
        loads("empty object", "{}", "Loaded 0 games from database", {}, {});
        loads("empty string", "\"\"", "Loaded 0 games from database", {}, {});
    }

    void loading_outcomes()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, icon);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(QString, first_status);
        QFETCH(QString, final_status);
        QFETCH(QStringList, paths);
        QFETCH(QStringList, names);

        // Creates what the row asks for. With "<absent>" nothing is done, because init has already
        // cleared the path.
        if (file == "<directory>")
            QVERIFY(QDir(work_dir.path()).mkdir(QStringLiteral("game_list.json")));
        else if (file == "<fifo>")
            QCOMPARE(mkfifo(QFile::encodeName(catalogue_path()).constData(), 0600), 0);
        else if (file != "<absent>")
            QVERIFY(write_file(catalogue_path(), file));

        // Must exist before the window does, since the box comes up inside the window's
        // constructor.
        MessageBoxCatcher catcher;
        QString status_while_box_up;
        // The first status can only be read while the box is up: by the time the constructor
        // returns, the sample status has replaced it. If the box does not belong to the window the
        // text stays empty and the comparison below fails.
        catcher.on_box_shown = [&status_while_box_up](QMessageBox *box) {
            if (auto *window = qobject_cast<GameSearchApp *>(box->parentWidget()))
                status_while_box_up = window->status_label->text();
        };
        GameSearchApp window(Settings::defaults());

        if (icon == QMessageBox::NoIcon) {
            QVERIFY(catcher.boxes.isEmpty());
        } else {
            QCOMPARE(catcher.boxes.size(), 1);
            const CapturedBox &box = catcher.boxes.first();
            QCOMPARE(int(box.icon), icon);
            QCOMPARE(box.title, title);
            // Only the text about the missing file contains %1; calling arg on a text without a
            // marker would make Qt print a warning.
            QCOMPARE(box.text, text.contains(u"%1") ? text.arg(catalogue_path()) : text);
            // Plain text keeps characters of a path or message from being taken for markup.
            QCOMPARE(box.text_format, Qt::PlainText);
            QCOMPARE(box.parent.data(), &window);
            QCOMPARE(status_while_box_up, first_status);
        }
        QCOMPARE(window.status_label->text(), final_status);
        QCOMPARE(paths_of(window.games), paths);
        QCOMPARE(window.game_names, names);
    }

    void suggestions_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QString>("status");

        // The two names that begin with "re" lead although Spider Man Remastered, at 21
        // characters, is shorter than Resident Evil 4 Remake at 22. The other four follow by
        // length.
        const QStringList re{"Red Dead Redemption 2",
                             "Resident Evil 4 Remake",
                             "Spider Man Remastered",
                             "Call of Duty Modern Warfare Ii",
                             "Grand Theft Auto V Premium Edition",
                             "Assassins Creed Valhalla Complete Edition"};
        QTest::addRow("prefix matches first, then by length") << "re" << re << "Found 6 games matching 're'";
        // The search ignores case and the space at the end, but the status repeats the text
        // exactly as typed.
        QTest::addRow("capitals and trailing space") << "RE " << re << "Found 6 games matching 'RE '";
        // No name begins with "e", so length alone decides. Red Dead Redemption 2 and Spider Man
        // Remastered both have 21 characters and stay in catalogue order; God of War has no "e"
        // and is left out.
        QTest::addRow("equal lengths keep catalogue order")
            << "e"
            << QStringList{"Hogwarts Legacy",
                           "Red Dead Redemption 2",
                           "Spider Man Remastered",
                           "Resident Evil 4 Remake",
                           "Cyberpunk 1 Phantom Liberty",
                           "Call of Duty Modern Warfare Ii",
                           "Grand Theft Auto V Premium Edition",
                           "the Witcher 3 Wild Hunt Complete Edition",
                           "Assassins Creed Valhalla Complete Edition"}
            << "Found 9 games matching 'e'";
        QTest::addRow("inside words")
            << "war" << QStringList{"God of War", "Hogwarts Legacy", "Call of Duty Modern Warfare Ii"}
            << "Found 3 games matching 'war'";
        QTest::addRow("Unicode white space trimmed, shown as typed")
            << QString::fromUtf16(u"\u3000war\u2003")
            << QStringList{"God of War", "Hogwarts Legacy", "Call of Duty Modern Warfare Ii"}
            << QString::fromUtf16(u"Found 3 games matching '\u3000war\u2003'");
        QTest::addRow("single match has no singular")
            << "hogwarts l" << QStringList{"Hogwarts Legacy"} << "Found 1 games matching 'hogwarts l'";
        // The search runs over display names, not over paths, where "2077" would be found.
        QTest::addRow("removed year is not searchable")
            << "2077" << QStringList{} << "No games found matching '2077'";
        QTest::addRow("markup stays text")
            << "<b>re</b>" << QStringList{} << "No games found matching '<b>re</b>'";
        // Text that is empty once trimmed is no search at all: the list is cleared and the status
        // goes back to the idle message.
        QTest::addRow("only spaces") << "   " << QStringList{} << "Ready to search for games";
        QTest::addRow("empty") << "" << QStringList{} << "Ready to search for games";
    }

    void suggestions()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, expected);
        QFETCH(QString, status);

        MessageBoxCatcher catcher; // the sample catalogue comes with a box
        GameSearchApp window(Settings::defaults());
        // QLineEdit signals only a text that differs from the one it holds, so without this step
        // the empty row would change nothing. It also leaves a "No games found" status behind,
        // which the row's text must replace.
        window.search_input->setText(QStringLiteral("something else"));
        window.search_input->setText(text);
        QCOMPARE(shown(window.suggestion_list), expected);
        QCOMPARE(window.status_label->text(), status);
        // The status repeats what the user typed, so "<b>re</b>" must not be rendered as bold
        // text.
        QCOMPARE(window.status_label->textFormat(), Qt::PlainText);
    }

    void suggestion_items_carry_their_path()
    {
        // Two different paths end in the same display name, and the third entry has no path, so
        // only the data attached to each item tells them apart.
        QVERIFY(write_file(catalogue_path(), "[{\"name\": \"https://catalogue.example/hogwarts-legacy/\"},"
                                             "{\"name\": \"hogwarts-legacy\"}, {\"rating\": 5}]"));
        MessageBoxCatcher catcher;
        GameSearchApp window(Settings::defaults());
        QVERIFY(window.suggestion_index.indexes(window.game_names)); // built once, at load time
        window.search_input->setText(QStringLiteral("o"));
        QCOMPARE(window.suggestion_list->count(), 3);
        // The order expected for "o": no name begins with it, Unknown Game is the shortest with 12
        // characters, and the two of 15 keep catalogue order.
        const QStringList paths{"", "https://catalogue.example/hogwarts-legacy/", "hogwarts-legacy"};
        const QStringList texts{"Unknown Game", "Hogwarts Legacy", "Hogwarts Legacy"};
        for (int i = 0; i < 3; ++i) {
            const QListWidgetItem *item = window.suggestion_list->item(i);
            QCOMPARE(item->text(), texts[i]);
            QCOMPARE(item->data(Qt::UserRole).toString(), paths[i]);
            QCOMPARE(item->toolTip(), u"Path: " + paths[i]);
        }
        QCOMPARE(GameSearchApp::extract_name(paths[1]), texts[1]);
    }

    void at_most_thirty_shown_all_counted()
    {
        QByteArray file = "[";
        for (int i = 0; i < 60; ++i) {
            if (i)
                file += ',';
            // Every fourth entry is another game, which makes 15 of the 60 and leaves 45 that
            // match "quest".
            file += i % 4 == 3 ? QByteArray("{\"name\": \"other-game\"}")
                               : "{\"name\": \"quest-" + QByteArray::number(i) + "\"}";
        }
        file += "]";
        QVERIFY(write_file(catalogue_path(), file));
        MessageBoxCatcher catcher;
        GameSearchApp window(Settings::defaults());
        QCOMPARE(window.games.size(), 60);
        window.search_input->setText(QStringLiteral("quest"));
        QCOMPARE(window.suggestion_list->count(), 30);
        QCOMPARE(window.status_label->text(), QStringLiteral("Found 45 games matching 'quest'"));
        // Shorter first: the one- and two-digit numbers lead, in catalogue order.
        QCOMPARE(window.suggestion_list->item(0)->text(), QStringLiteral("Quest 0"));
        QCOMPARE(window.suggestion_list->item(1)->text(), QStringLiteral("Quest 1"));
        // Numbers 3 and 7 went to the other game, so eight names have one digit and take rows 0 to
        // 7. Row 8 is the first with two digits.
        QCOMPARE(window.suggestion_list->item(8)->text(), QStringLiteral("Quest 10"));
    }

    void ranking_counts_characters_and_maps_case_fully_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected");

        const auto u = [](QStringView text) { return text.toString(); };
        // The second name has 4 code points but 7 UTF-16 units, against 6 of either for Xaaaaa.
        // Counting units would reverse the order.
        QTest::addRow("length in code points, not UTF-16 units")
            << QStringList{"Xaaaaa", u(u"X\U0001D538\U0001D538\U0001D538")} << "x"
            << QStringList{u(u"X\U0001D538\U0001D538\U0001D538"), "Xaaaaa"};
        // Lower-casing the query turns its last sigma into the final form U+03C2, as in the first
        // name. The second name is spelled with the ordinary U+03C3 and so does not match.
        QTest::addRow("final sigma in the query")
            << QStringList{u(u"\u039F\u03B4\u03BF\u03C2 Home"), u(u"\u039F\u03B4\u03BF\u03C3")}
            << u(u"\u039F\u0394\u039F\u03A3") << QStringList{u(u"\u039F\u03B4\u03BF\u03C2 Home")};
        // U+0130 becomes i followed by the combining dot U+0307 in the name and in the query
        // alike, so the two still meet.
        QTest::addRow("dotted capital I lowers to two characters")
            << QStringList{u(u"\u0130stanbul Nights"), "Lights"} << u(u"\u0130S")
            << QStringList{u(u"\u0130stanbul Nights")};
        // Lower-casing leaves the sharp s as it is, so "ss" does not find it.
        QTest::addRow("sharp s is not folded")
            << QStringList{u(u"Stra\u00DFe"), "Strasse"} << "SS" << QStringList{"Strasse"};
        // Neither character counts as white space to be trimmed. Without them the query would be
        // "ab" and would find both names.
        QTest::addRow("U+FEFF and U+180E are kept in the query")
            << QStringList{"Ab", u(u"\uFEFFAb\u180E")} << u(u"\uFEFFab\u180E")
            << QStringList{u(u"\uFEFFAb\u180E")};
    }

    void ranking_counts_characters_and_maps_case_fully()
    {
        QFETCH(QStringList, names);
        QFETCH(QString, text);
        QFETCH(QStringList, expected);

        MessageBoxCatcher catcher;
        GameSearchApp window(Settings::defaults());
        // Puts the names in directly, so that neither the parser nor the making of display names
        // changes them. The two lists run in parallel and are replaced together. The index built
        // at load time covers the sample names, so update_suggestions has to notice that the names
        // are now others.
        window.games.clear();
        for (const QString &name : names)
            window.games.append(GameRecord{name});
        window.game_names = names;
        window.update_suggestions(text);
        QCOMPARE(shown(window.suggestion_list), expected);
    }

    void tooltip_shows_markup_as_text()
    {
        QVERIFY(write_file(catalogue_path(), "[{\"name\": \"<b>bold</b>-run\"}]"));
        MessageBoxCatcher catcher;
        GameSearchApp window(Settings::defaults());
        window.show();
        // The window has to be on screen before the tooltip is asked for.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.search_input->setText(QStringLiteral("run"));
        QCOMPARE(window.suggestion_list->count(), 1);
        QVERIFY(qobject_cast<PlainToolTipDelegate *>(window.suggestion_list->itemDelegate()));

        QWidget *viewport = window.suggestion_list->viewport();
        // visualItemRect is in the viewport's coordinates, so the event goes to the viewport and
        // not to the list, with the same point mapped to the screen as its global position.
        const QPoint at = window.suggestion_list->visualItemRect(window.suggestion_list->item(0)).center();
        QHelpEvent event(QEvent::ToolTip, at, viewport->mapToGlobal(at));
        QApplication::sendEvent(viewport, &event);
        // Waits for the tooltip, for a limited time, rather than expecting it at once.
        QTRY_VERIFY(QToolTip::isVisible());
        // The text handed to Qt has its angle brackets escaped, so the tooltip displays the path's
        // <b> literally. The path itself is unchanged.
        QCOMPARE(QToolTip::text(),
                 Qt::convertFromPlainText(QStringLiteral("Path: <b>bold</b>-run"), Qt::WhiteSpaceNoWrap));
        // The tooltip belongs to the application and not to this window, so it is taken down here.
        QToolTip::hideText();
    }

private:
    QString catalogue_path() const
    {
        // Starts from the current path, not from work_dir.path(), because the box text is compared
        // character by character and a symbolic link could make the two differ.
        return QDir(QDir::currentPath()).filePath(QStringLiteral("game_list.json"));
    }

    // Lives as long as the test object, so the working directory stays in existence through all
    // the tests.
    QTemporaryDir work_dir;
};

// Widgets need a full QApplication, which this main creates before the tests run.
QTEST_MAIN(TestCatalogueWindow)
#include "tst_catalogue_window.moc"
