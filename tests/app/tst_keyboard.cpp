/*
 * Drives the search window, the game page and the download dialog with simulated key events and
 * checks where the focus lands, what opens and which names a screen reader gets. Focus is turned
 * into short words by focus_name(), so that the data tables can state start and end points, and
 * press() sends its key to whatever holds the focus at that moment. A loopback server and a small
 * catalogue written once in initTestCase() serve all tests. The last test goes from typing a
 * search to files on disk; since its dialogs run their own event loops, a KeyScript supplies the
 * keys from timers.
 */
#include "app/game_search_app.h"
#include "app/startup.h"
#include "base/settings.h"
#include "download/download_dialog.h"
#include "download/download_thread.h"
#include "gamepage/game_info_page.h"
#include "loopback_server.h"
#include "message_box_catcher.h"
#include "test_files.h"
#include "test_network.h"
#include "ui/gaming_button.h"
#include "ui/gaming_progress_bar.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

namespace {

// The parts offered by the catalogue page in whole_road_by_keyboard(). The third is listed in the
// dialog but not downloaded there: that test expects three check boxes and two files.
const QStringList part_names{"k1_part1.rar", "k2_part2.rar", "k3_bonus_pack.zip"};

// Null while the search page is on show, which the tests use as their sign that no game page is
// open.
GameInfoPage *current_page(const GameSearchApp &window)
{
    return qobject_cast<GameInfoPage *>(window.stacked_widget->currentWidget());
}

// Where the keyboard focus is, in words a table row can name.
QString focus_name(const GameSearchApp &window)
{
    // The focus of the whole application, not of this window: null while none of its windows is
    // active, which gives "nothing".
    QWidget *focus = QApplication::focusWidget();
    if (!focus)
        return QStringLiteral("nothing");
    if (focus == window.search_input)
        return QStringLiteral("field");
    // The row is part of the word, so "list:1" says both that the list has the focus and that its
    // second suggestion is current.
    if (focus == window.suggestion_list)
        return u"list:" + QString::number(window.suggestion_list->currentRow());
    if (const auto *button = qobject_cast<QAbstractButton *>(focus))
        return button->text();
    // A class name matches no table row, but it makes a failed comparison show where the focus
    // went.
    return QString::fromLatin1(focus->metaObject()->className());
}

// The dialog's counterpart. The folder line is tested first, because it has no button text to be
// known by; the check boxes for the parts are buttons too and give their label, such as "Part 1:
// k1_part1.rar".
QString focus_name(const DownloadDialog &dialog)
{
    QWidget *focus = QApplication::focusWidget();
    if (focus == dialog.folder_label)
        return QStringLiteral("folder");
    if (const auto *button = qobject_cast<QAbstractButton *>(focus))
        return button->text();
    return focus ? QString::fromLatin1(focus->metaObject()->className()) : QStringLiteral("nothing");
}

// Presses a key where the focus is, as the keyboard does.
void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    // Looked up anew for each key, since the key before may have moved the focus or opened a
    // window.
    QWidget *focus = QApplication::focusWidget();
    // A failed check returns from press() only. The test is marked as failed, but its caller goes
    // on with the next statement.
    QVERIFY2(focus, qPrintable(u"no focus for the key " + QKeySequence(key | modifiers).toString()));
    QTest::keyClick(focus, Qt::Key(key), modifiers);
}

// The name as assistive technology would get it. An object without an accessible interface gives
// an empty string, which the checks then report as a missing name.
QString accessible_name(QObject *object)
{
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(object);
    return accessible ? accessible->text(QAccessible::Name) : QString();
}

// Every widget the keyboard can reach, and every progress bar, must have a
// name a screen reader can speak.
void check_every_control_named(QWidget &root)
{
    // Searches all levels below root, hidden widgets included; root itself is not checked.
    const auto widgets = root.findChildren<QWidget *>();
    for (QWidget *widget : widgets) {
        // The policy is a set of bits: StrongFocus contains the TabFocus bit and passes,
        // ClickFocus does not. Progress bars take no Tab but are still read out, hence the
        // exception.
        if ((widget->focusPolicy() & Qt::TabFocus) != Qt::TabFocus && !qobject_cast<QProgressBar *>(widget))
            continue;
        if (widget->inherits("QScrollBar"))
            continue;
        // A name of nothing but spaces counts as missing. The check ends at the first unnamed
        // widget and reports its class.
        QVERIFY2(!accessible_name(widget).trimmed().isEmpty(), widget->metaObject()->className());
    }
}

// Runs steps one after the other from the event loop, each once its
// condition holds. A key that opens a modal window blocks its step inside
// that window's own loop; the next step then runs from there, which is why
// every poll arms a timer of its own (Qt never re-enters a timer's slot).
class KeyScript final : public QObject {
public:
    // ready is asked again at each poll until it returns true; act then runs once. A condition
    // should therefore be cheap and bear being repeated.
    struct Step {
        std::function<bool()> ready;
        std::function<void()> act;
    };

    // Nothing runs before the event loop does, so a script can be built first and the key that
    // sets things off pressed afterwards. The 30 seconds count from here.
    explicit KeyScript(QList<Step> steps)
        : steps(std::move(steps))
    {
        clock.start();
        QTimer::singleShot(0, this, &KeyScript::poll);
    }

    // True as soon as the last step has begun, not when it has returned, because poll() advances
    // next before it calls act.
    bool done() const { return next == steps.size(); }

private:
    void poll()
    {
        if (done())
            return;
        // Armed before the step runs. Were it armed afterwards, a step blocked in a modal window
        // would leave no poll to press the keys that close that window.
        QTimer::singleShot(20, this, &KeyScript::poll);
        // A step that failed leaves its modal windows open: close them, so
        // that their loops end and the test can report.
        if (clock.hasExpired(30'000)) {
            // One window per poll, the innermost first. The timer is already armed again, so a
            // chooser on top of the dialog goes now and the dialog some 20 ms later. No step runs
            // any more, so done() stays false and the test fails.
            if (auto *modal = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
                modal->reject();
            return;
        }
        // next moves on before act is entered. A poll from a nested loop thus sees the following
        // step instead of starting the blocked one a second time.
        if (steps.at(next).ready())
            steps.at(next++).act();
    }

    QList<Step> steps;
    // Index of the step being waited for, shared by the outer poll and those nested inside a
    // blocked step.
    qsizetype next = 0;
    QElapsedTimer clock;
};

// Finds the dialog among the top-level windows, since the application creates it and hands the
// test no pointer. Hidden ones are passed over; null means that it is not open yet.
DownloadDialog *open_download_dialog()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *dialog = qobject_cast<DownloadDialog *>(widget);
        if (dialog && dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

} // namespace

// The server and the work folder live as long as the test object and are shared by its tests,
// while windows and dialogs are built afresh in each test or table row, so no focus or page
// carries over.
class TestKeyboard final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // When a check in here fails, Qt Test runs none of the test functions, so they may rely on
        // a running server and a catalogue in place.
        prepare_loopback_network();
        QVERIFY(server.is_running());
        QVERIFY(work_dir.isValid());
        // Two of the three names contain "re" and none contains "zzz"; the tables and the status
        // text "Found 2 games matching 're'" depend on that.
        QVERIFY(enter_with_catalogue(
            work_dir.path(),
            R"([{"name": "red-dead-redemption-2"}, {"name": "resident-evil-4-remake"}, {"name": "hogwarts-legacy"}])"));
        configure_application();
    }

    void search_and_page_keys_data();
    void search_and_page_keys();
    void held_return_data();
    void held_return();
    void dialog_tab_order();
    void dialog_keys_data();
    void dialog_keys();
    void accessible_names();
    void whole_road_by_keyboard();

private:
    // Defaults except for the two places the network is reached: both the catalogue and the file
    // host are the loopback server.
    Settings settings() const
    {
        Settings result = Settings::defaults();
        result.catalogue_base_url = server.url(QStringLiteral("/"));
        result.file_host_domain = QStringLiteral("127.0.0.1");
        return result;
    }

    LoopbackServer server;
    QTemporaryDir work_dir;
};

void TestKeyboard::search_and_page_keys_data()
{
    // "typed" goes into the search field first. "start" then says where the key is pressed:
    // "field", "list:" with a row, or "page" for an opened game page. "focus_after" uses the words
    // of focus_name().
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("start");
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<QString>("focus_after");
    QTest::addColumn<QString>("page_after"); // the game page's title; empty for the search page
    QTest::addColumn<QString>("text_after");

    const QString red = QStringLiteral("Red Dead Redemption 2");
    const QString resident = QStringLiteral("Resident Evil 4 Remake");
    // A null string compares equal to an empty one, so it stands for "no game page" in the
    // page_after column.
    const QString none;
    const Qt::KeyboardModifiers plain = Qt::NoModifier;
    // Typing "re" lists Red Dead Redemption 2, then Resident Evil 4 Remake.
    QTest::addRow("Down in the field: first suggestion")
        << "re"
        << "field" << int(Qt::Key_Down) << plain << "list:0" << none << "re";
    QTest::addRow("Up in the field: last suggestion")
        << "re"
        << "field" << int(Qt::Key_Up) << plain << "list:1" << none << "re";
    QTest::addRow("Down without suggestions stays")
        << "zzz"
        << "field" << int(Qt::Key_Down) << plain << "field" << none << "zzz";
    QTest::addRow("Return in the field opens the first")
        << "re"
        << "field" << int(Qt::Key_Return) << plain << "Download Game" << red << "re";
    // The keypad's Enter differs from Return in its key code and also carries KeypadModifier, so a
    // handler that accepts only unmodified keys would miss it.
    QTest::addRow("keypad Enter in the field opens the first")
        << "re"
        << "field" << int(Qt::Key_Enter) << Qt::KeyboardModifiers(Qt::KeypadModifier) << "Download Game"
        << red << "re";
    QTest::addRow("Return without suggestions opens nothing")
        << "zzz"
        << "field" << int(Qt::Key_Return) << plain << "field" << none << "zzz";
    QTest::addRow("Return on a suggestion opens it")
        << "re"
        << "list:1" << int(Qt::Key_Return) << plain << "Download Game" << resident << "re";
    QTest::addRow("Enter on a suggestion opens it")
        << "re"
        << "list:0" << int(Qt::Key_Enter) << Qt::KeyboardModifiers(Qt::KeypadModifier) << "Download Game"
        << red << "re";
    QTest::addRow("Escape in the list: back to the field")
        << "re"
        << "list:1" << int(Qt::Key_Escape) << plain << "field" << none << "re";
    QTest::addRow("Up on the first suggestion: back to the field")
        << "re"
        << "list:0" << int(Qt::Key_Up) << plain << "field" << none << "re";
    QTest::addRow("Down in the list moves on")
        << "re"
        << "list:0" << int(Qt::Key_Down) << plain << "list:1" << none << "re";
    // The letter must not be lost to the list's own search by typing: it is added to the field's
    // text, "re" becoming "red", and the focus follows it.
    QTest::addRow("a letter in the list edits the field")
        << "re"
        << "list:1" << int(Qt::Key_D) << plain << "field" << none << "red";
    QTest::addRow("space in the list edits the field")
        << "re"
        << "list:0" << int(Qt::Key_Space) << plain << "field" << none << "re ";
    QTest::addRow("Backspace in the list edits the field")
        << "re"
        << "list:0" << int(Qt::Key_Backspace) << plain << "field" << none << "r";
    QTest::addRow("Escape on the game page goes back")
        << "re"
        << "page" << int(Qt::Key_Escape) << plain << "field" << none << "re";
    QTest::addRow("Alt+Left on the game page goes back")
        << "re"
        << "page" << int(Qt::Key_Left) << Qt::KeyboardModifiers(Qt::AltModifier) << "field" << none << "re";
}

void TestKeyboard::search_and_page_keys()
{
    QFETCH(QString, typed);
    QFETCH(QString, start);
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(QString, focus_after);
    QFETCH(QString, page_after);
    QFETCH(QString, text_after);

    MessageBoxCatcher catcher;
    GameSearchApp window(settings());
    window.show();
    // Without an active window there is no focus widget, and press() would have nowhere to send
    // its key.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    window.search_input->setFocus();
    QTest::keyClicks(window.search_input, typed);
    if (start.startsWith(u"list:")) {
        // For "list:1" mid(5) leaves "1", the second row. Setting the current row opens nothing;
        // the key under test has to do that.
        window.suggestion_list->setCurrentRow(start.mid(5).toInt());
        window.suggestion_list->setFocus();
    } else if (start == u"page") {
        // Return in the field opens the first suggestion, so the "page" rows start on Red Dead
        // Redemption 2.
        press(Qt::Key_Return);
        QVERIFY(current_page(window));
    }
    // Confirms the starting point, so that a wrong focus before the key is not mistaken for an
    // effect of the key.
    QCOMPARE(focus_name(window), start == u"page" ? QStringLiteral("Download Game") : start);

    press(key, modifiers);
    QCOMPARE(focus_name(window), focus_after);
    // The stack holds one widget with the search page alone and two once a game page was opened.
    // Going back leaves the game page in the stack, so a "page" row still expects two.
    GameInfoPage *page = current_page(window);
    QCOMPARE(page ? page->game_name : QString(), page_after);
    // One page for one key press; the search page keeps its text.
    QCOMPARE(window.stacked_widget->count(), start == u"page" || page ? 2 : 1);
    QCOMPARE(window.search_input->text(), text_after);
    // The whole text is selected on return from a game page, not just kept.
    if (start == u"page" && !page)
        QCOMPARE(window.search_input->selectedText(), text_after); // typing replaces the old search
}

// A held key repeats its press (with a release before each) until it is let
// go; each goes where the focus is by then.
void TestKeyboard::held_return_data()
{
    // The repeats are what matter here: the first press moves the focus to another control, and
    // the ones that follow must not set that control off.
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("page_after"); // the game page's title; empty for the search page
    QTest::addColumn<QString>("focus_after");
    QTest::addRow("in the field: one page, no extraction") << "field"
                                                           << "Red Dead Redemption 2"
                                                           << "Download Game";
    QTest::addRow("on a suggestion: one page, no extraction") << "list:1"
                                                              << "Resident Evil 4 Remake"
                                                              << "Download Game";
    QTest::addRow("on Back to Search: back, and no page from the field")
        << "Back to Search" << QString() << "field";
}

void TestKeyboard::held_return()
{
    QFETCH(QString, start);
    QFETCH(QString, page_after);
    QFETCH(QString, focus_after);

    MessageBoxCatcher catcher;
    GameSearchApp window(settings());
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    window.search_input->setFocus();
    QTest::keyClicks(window.search_input, QStringLiteral("re"));
    if (start.startsWith(u"list:")) {
        window.suggestion_list->setCurrentRow(start.mid(5).toInt());
        window.suggestion_list->setFocus();
    } else if (start == u"Back to Search") {
        press(Qt::Key_Return);
        QVERIFY(current_page(window));
        // The focus moves from "Download Game" to the back button without a key, so the held
        // Return begins there.
        current_page(window)->back_btn->setFocus();
    }
    // One for a start on the search page, two when a game page was opened above. Opening adds
    // exactly one; the "Back to Search" row must stay at two, as a third would mean that the field
    // had opened a page again.
    const int pages_before = window.stacked_widget->count();

    // The last argument is the auto-repeat flag, which keyClick() cannot set. The first press is a
    // real one, so it carries false.
    QTest::simulateEvent(QApplication::focusWidget(), true, Qt::Key_Return, Qt::NoModifier,
                         QStringLiteral("\r"), false);
    // Five rounds of release and press, flagged as repeats. With the press before and the release
    // after, that makes six presses, and the focus is looked up again for each event.
    for (int repeat = 0; repeat < 5; ++repeat) {
        for (const bool pressed : {false, true})
            QTest::simulateEvent(QApplication::focusWidget(), pressed, Qt::Key_Return, Qt::NoModifier,
                                 QStringLiteral("\r"), true);
    }
    QTest::simulateEvent(QApplication::focusWidget(), false, Qt::Key_Return, Qt::NoModifier,
                         QStringLiteral("\r"), false);

    GameInfoPage *page = current_page(window);
    QCOMPARE(page ? page->game_name : QString(), page_after);
    QCOMPARE(window.stacked_widget->count(), page_after.isEmpty() ? pages_before : pages_before + 1);
    QCOMPARE(focus_name(window), focus_after);
    if (page) {
        // "Download Game" had the focus while the repeats came in. A button still enabled and no
        // thread show that none of them started an extraction.
        QVERIFY(page->extract_btn->isEnabled());
        QVERIFY(page->extraction_thread.isNull());
    }
    QCOMPARE(catcher.boxes.size(), 0);
}

void TestKeyboard::dialog_tab_order()
{
    MessageBoxCatcher catcher;
    DownloadDialog dialog(QStringLiteral("Star Harbor"),
                          {QStringLiteral("https://files.test/a/k1_part1.rar"),
                           QStringLiteral("https://files.test/a/k2_bonus_pack.zip")},
                          QStringLiteral("files.test"));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    QCOMPARE(focus_name(dialog), QStringLiteral("folder"));

    // The full ring from the folder line: nine Tabs visit eight other controls and end on the
    // folder line again.
    const QStringList idle{"Browse",
                           "Part 1: k1_part1.rar",
                           "Part 2: k2_bonus_pack.zip",
                           "Select All",
                           "Deselect All",
                           "Start Download",
                           "Help",
                           "Close",
                           "folder"};
    QStringList forward;
    for (qsizetype i = 0; i < idle.size(); ++i) {
        press(Qt::Key_Tab);
        forward.append(focus_name(dialog));
    }
    QCOMPARE(forward, idle);

    // While a batch runs "Stop" takes the place of "Start Download"; Shift+Tab goes back.
    dialog.download_btn->hide();
    // The focus is back on the folder line, so going backwards enters the ring at its end: Close,
    // Help, then Stop where the start button was.
    dialog.stop_btn->show();
    QStringList backward;
    for (int i = 0; i < 4; ++i) {
        // Qt reports Shift+Tab as a key of its own, Key_Backtab, with Shift still held.
        press(Qt::Key_Backtab, Qt::ShiftModifier);
        backward.append(focus_name(dialog));
    }
    QCOMPARE(backward, (QStringList{"Close", "Help", "Stop", "Deselect All"}));
    QCOMPARE(catcher.boxes.size(), 0);
}

void TestKeyboard::dialog_keys_data()
{
    // The ticks are those after the key. Part 1 begins ticked, so true means that the key left it
    // alone, and false that it was unticked, directly or through "Deselect All".
    QTest::addColumn<QString>("start");
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("first_part_ticked");
    QTest::addColumn<bool>("still_open");

    QTest::addRow("space ticks a part") << "Part 2: k2_bonus_pack.zip" << int(Qt::Key_Space) << true << true;
    QTest::addRow("space unticks a part") << "Part 1: k1_part1.rar" << int(Qt::Key_Space) << false << true;
    QTest::addRow("Return on a part starts nothing")
        << "Part 1: k1_part1.rar" << int(Qt::Key_Return) << true << true;
    QTest::addRow("Enter on a part starts nothing")
        << "Part 1: k1_part1.rar" << int(Qt::Key_Enter) << true << true;
    QTest::addRow("Return on the folder line starts nothing")
        << "folder" << int(Qt::Key_Return) << true << true;
    QTest::addRow("Return presses the focused button")
        << "Deselect All" << int(Qt::Key_Return) << false << true;
    QTest::addRow("Escape closes") << "Part 1: k1_part1.rar" << int(Qt::Key_Escape) << true << false;
}

void TestKeyboard::dialog_keys()
{
    QFETCH(QString, start);
    QFETCH(int, key);
    QFETCH(bool, first_part_ticked);
    QFETCH(bool, still_open);

    MessageBoxCatcher catcher;
    DownloadDialog dialog(QStringLiteral("Star Harbor"),
                          {QStringLiteral("https://files.test/a/k1_part1.rar"),
                           QStringLiteral("https://files.test/a/k2_bonus_pack.zip")},
                          QStringLiteral("files.test"));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    // The ring has nine stops, so ten Tabs reach any control in it. A start that does not exist
    // ends the loop, and the comparison below reports it.
    for (int i = 0; i < 10 && focus_name(dialog) != start; ++i)
        press(Qt::Key_Tab);
    QCOMPARE(focus_name(dialog), start);
    // Read before the key, so that the "Part 2" row tests the change of state without assuming how
    // the box begins.
    const bool second_ticked = dialog.link_checkboxes[1].first->isChecked();

    press(key);
    QCOMPARE(dialog.link_checkboxes[0].first->isChecked(), first_part_ticked);
    if (start.startsWith(u"Part 2"))
        QCOMPARE(dialog.link_checkboxes[1].first->isChecked(), !second_ticked);
    QCOMPARE(dialog.isVisible(), still_open);
    // "Start Download" was never pressed: no worker and no warning about
    // the selection or the folder.
    QVERIFY(!dialog.download_thread);
    QCOMPARE(catcher.boxes.size(), 0);
}

void TestKeyboard::accessible_names()
{
    MessageBoxCatcher catcher;
    GameSearchApp window(settings());
    window.show();
    // Typed straight into the field, so this test need not wait for an active window: names do not
    // depend on the focus.
    QTest::keyClicks(window.search_input, QStringLiteral("re"));
    QCOMPARE(accessible_name(window.search_input), QStringLiteral("Game Search"));
    QCOMPARE(accessible_name(window.suggestion_list), QStringLiteral("Search Results"));
    // A status line is named by its text, so that each change is heard.
    QCOMPARE(accessible_name(window.status_label), QStringLiteral("Found 2 games matching 're'"));
    check_every_control_named(*window.search_page);

    window.show_game_info(window.suggestion_list->item(0));
    GameInfoPage *page = current_page(window);
    QVERIFY(page);
    QCOMPARE(accessible_name(page->back_btn), QStringLiteral("Back to Search"));
    QCOMPARE(accessible_name(page->extract_btn), QStringLiteral("Download Game"));
    QCOMPARE(accessible_name(page->game_image), QStringLiteral("Cover of Red Dead Redemption 2"));
    QCOMPARE(accessible_name(page->progress_bar), QStringLiteral("Extracting download links"));
    QCOMPARE(accessible_name(page->status_label), QStringLiteral("Ready to download your game"));
    check_every_control_named(*page);

    // The second link has no "/" to cut a file name from, so all of it becomes the label. Its "&"
    // must be spoken as a character and not vanish as a shortcut mark.
    DownloadDialog dialog(
        QStringLiteral("Star Harbor"),
        {QStringLiteral("https://files.test/a/k1_part1.rar"), QStringLiteral("nolink&slash")},
        QStringLiteral("files.test"));
    QCOMPARE(accessible_name(dialog.folder_label), dialog.folder_label->text());
    QCOMPARE(accessible_name(dialog.link_checkboxes[0].first), QStringLiteral("Part 1: k1_part1.rar"));
    QCOMPARE(accessible_name(dialog.link_checkboxes[1].first), QStringLiteral("Part 2: nolink&slash"));
    QCOMPARE(accessible_name(dialog.progress_bar), QStringLiteral("Download progress"));
    QCOMPARE(accessible_name(dialog.status_label), QStringLiteral("Ready to download"));
    // Changes the text after construction to show that the name follows it and is not a copy made
    // once.
    dialog.status_label->setText(QStringLiteral("Downloading: Star Harbor_part1.rar"));
    QCOMPARE(accessible_name(dialog.status_label), QStringLiteral("Downloading: Star Harbor_part1.rar"));
    dialog.progress_bar->show();
    check_every_control_named(dialog);
}

void TestKeyboard::whole_road_by_keyboard()
{
    // The loopback server is the catalogue site and the file host at once.
    QByteArray sections = "<div class=\"su-spoiler-content\">";
    // Two addresses per part: the catalogue page links to /host/{name}, and the script there opens
    // /files/{name}, which serves 50,000 bytes. The length of the name goes into the pattern, 12
    // for k2_part2.rar, so that the file on disk can be compared later.
    for (const QString &name : part_names) {
        sections += "<a href=\"" + server.url(u"/host/" + name).toUtf8() + "\">" + name.toUtf8() + "</a>";
        server.on(u"/host/" + name, Reply::text("<script>window.open(\"" +
                                                server.url(u"/files/" + name).toUtf8() + "\")</script>"));
        server.on(u"/files/" + name, Reply::file(pattern(50'000, int(name.size()))));
    }
    server.on(QStringLiteral("/resident-evil-4-remake"),
              Reply::text("<html><body>" + sections + "</div></body></html>"));
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    MessageBoxCatcher catcher;
    GameSearchApp window(settings());
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    window.search_input->setFocus();

    // Search page: type, Down into the list, Down again, Return.
    for (const QChar letter : QStringLiteral("re"))
        press(Qt::Key_A + (letter.unicode() - u'a'));
    // The loop turns letters into key codes by their distance from "a": "r" is 17 on from Key_A,
    // which is Key_R. Without Shift they arrive in lower case.
    QCOMPARE(window.search_input->text(), QStringLiteral("re"));
    // The first Down enters the list at row 0, the second moves to row 1, Resident Evil 4 Remake,
    // whose page the server has.
    press(Qt::Key_Down);
    press(Qt::Key_Down);
    press(Qt::Key_Return);
    GameInfoPage *page = current_page(window);
    QVERIFY(page);
    QCOMPARE(page->game_name, QStringLiteral("Resident Evil 4 Remake"));
    QCOMPARE(window.stacked_widget->count(), 2);
    QCOMPARE(window.status_label->text(), QStringLiteral("Viewing details for: resident-evil-4-remake"));

    // The dialog runs modally from inside the event loop, so its keys come
    // from a script that the loop runs.
    QPointer<DownloadDialog> dialog;
    // Filled inside the script and compared after it, where a failed comparison ends the test
    // itself and not just one step.
    QString tabs_to_start;
    // Without a window manager nothing gives the dialog back the focus that
    // a closed chooser or box had; a desktop does.
    const auto in_dialog = [&] {
        // False while a chooser or another modal window lies on top, so no step types into the
        // dialog underneath.
        if (!dialog || QApplication::activeModalWidget() != dialog)
            return false;
        if (!QApplication::focusWidget())
            dialog->activateWindow();
        // Asks for the focus again after the activation. If it has not arrived yet the answer is
        // false, and the next poll tries once more.
        return dialog->isAncestorOf(QApplication::focusWidget());
    };
    // The steps hold references to the locals above. The script is declared after them and so
    // destroyed first, which also cancels its pending timer.
    KeyScript script({
        {[&] { return (dialog = open_download_dialog()) && in_dialog(); },
         [&] {
             QCOMPARE(focus_name(*dialog), QStringLiteral("folder"));
             press(Qt::Key_Tab);
             QCOMPARE(focus_name(*dialog), QStringLiteral("Browse"));
             press(Qt::Key_Space); // the folder chooser, modal in its turn
         }},
        {[&] {
             // Being open is not enough: the chooser must also hold the focus, or the typed path
             // would go elsewhere.
             auto *chooser = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
             return chooser && chooser->isAncestorOf(QApplication::focusWidget());
         },
         [&] {
             // With the closing "/" the empty folder offers no completions,
             // so no completion list takes the Return.
             QTest::keyClicks(QApplication::focusWidget(), folder.path() + u'/');
             press(Qt::Key_Return);
         }},
        {[&] { return in_dialog() && QDir(dialog->download_folder) == QDir(folder.path()); },
         [&] {
             // From Browse: the three parts, Select All, Deselect All, Start Download.
             QCOMPARE(focus_name(*dialog), QStringLiteral("Browse"));
             QStringList passed;
             // Seven Tabs are expected. The limit of 12 ends the loop if the button is never
             // reached, and the list of stops then shows what was passed.
             while (focus_name(*dialog) != u"Start Download" && passed.size() < 12) {
                 press(Qt::Key_Tab);
                 passed.append(focus_name(*dialog));
             }
             tabs_to_start = passed.join(u", ");
             press(Qt::Key_Space);
         }},
        {[&] { return !catcher.boxes.isEmpty() && in_dialog(); }, [&] { press(Qt::Key_Escape); }},
    });

    // The script is already waiting; this Space starts the extraction that leads to the dialog.
    QCOMPARE(focus_name(window), QStringLiteral("Download Game"));
    press(Qt::Key_Space);
    // Longer than the script's own 30 seconds, so that after a failed step there are 10 more in
    // which polls can close the open windows and let this wait return.
    QTRY_VERIFY_WITH_TIMEOUT(script.done(), 40'000);
    // done() is true once the last step has begun, so the closing by Escape is waited for
    // separately.
    QTRY_VERIFY(!dialog->isVisible());

    QCOMPARE(
        tabs_to_start,
        QStringLiteral("Part 1: k1_part1.rar, Part 2: k2_part2.rar, Part 3: k3_bonus_pack.zip, "
                       "Select All, Deselect All, Delete the archives after installing, Start Download"));
    QCOMPARE(catcher.boxes.size(), 1);
    QCOMPARE(catcher.boxes[0].title, QStringLiteral("Success"));
    QCOMPARE(catcher.boxes[0].text, QStringLiteral("Successfully downloaded 2 files!"));
    // The files take the game's name and their part number, not the names on the server. An exact
    // list also shows that the third part was not fetched and nothing else was left behind.
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files),
             (QStringList{"Resident Evil 4 Remake_part1.rar", "Resident Evil 4 Remake_part2.rar"}));
    QCOMPARE(read_file(folder.filePath(QStringLiteral("Resident Evil 4 Remake_part2.rar"))),
             pattern(50'000, int(part_names[1].size())));
    // Once the window is active again the focus is on the page's button.
    QCOMPARE(window.focusWidget(), page->extract_btn);
}

// Supplies main() with a QApplication and runs the private slots. The .moc include must follow the
// class, since Q_OBJECT is used in a source file here.
QTEST_MAIN(TestKeyboard)
#include "tst_keyboard.moc"
