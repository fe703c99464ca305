/*
 * Drives a DownloadDialog through its buttons and public members, against a loopback HTTP server
 * and a temporary folder, and checks what the user sees and what ends up on disk. A typical test
 * registers pages and files on the server, opens a dialog on the page links, starts the batch,
 * then waits in the event loop until the expected number of message boxes has been caught. Replies
 * held part-way give a test a fixed moment at which to stop, close or destroy the dialog while its
 * worker thread is busy. The server lives for the whole run, while the folder is replaced after
 * each test row.
 */
#include "app/startup.h"
#include "download/download_dialog.h"
#include "download/download_thread.h"
#include "download/part_naming.h"
#include "loopback_server.h"
#include "message_box_catcher.h"
#include "net/http_client.h"
#include "test_files.h"
#include "test_network.h"
#include "ui/gaming_button.h"
#include "ui/gaming_progress_bar.h"

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <chrono>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The saved names are built from this: a required link ending in _part1.rar is expected on disk as
// "Star Harbor_part1.rar".
const QString game = QStringLiteral("Star Harbor");
const QString file_host = QStringLiteral("127.0.0.1");

// Finds a button by its exact visible text, searching nested children too. Gives the first match,
// or null when no button bears that text, so a renamed button has to be renamed here as well.
GamingButton *button(const DownloadDialog &dialog, const QString &text)
{
    const auto buttons = dialog.findChildren<GamingButton *>();
    for (GamingButton *candidate : buttons)
        if (candidate->text() == text)
            return candidate;
    return nullptr;
}

// Counts the layout passes the dialog is asked for.
class LayoutRequests final : public QObject {
public:
    // The filter sees the events sent to this one widget, not those sent to its children.
    explicit LayoutRequests(QWidget &widget) { widget.installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::LayoutRequest)
            ++count;
        // Returning false lets the event go on to the widget, so counting does not change how the
        // dialog lays itself out.
        return false;
    }
};

} // namespace

class TestDownloadDialog final : public QObject {
    Q_OBJECT

private slots:
    // Runs once, before the first test. When a check fails here, Qt Test runs none of the test
    // functions, so a server that did not start shows up as one failure and not as a timeout in
    // each test.
    void initTestCase()
    {
        prepare_loopback_network();
        configure_application();
        QVERIFY(server.is_running());
    }

    // Qt Test calls this before each data row as well as before each plain test, so a folder that
    // could not be created fails that row at its start.
    void init() { QVERIFY(folder.isValid()); }
    // Runs after each row, also after a failed one. Replies still held are let go first, so none
    // is left waiting when the next row begins. The fresh folder matters because files left behind
    // would change the next batch: complete ones are skipped and partial ones are resumed.
    void cleanup()
    {
        server.release();
        folder.remove();
        folder = QTemporaryDir();
    }

    // Qt Test runs the private slots in this order and pairs each test with the slot of the same
    // name ending in _data. The helpers below sit in a plain private section, since as slots they
    // could be taken for tests.
    void construction();
    void selection_buttons_and_selected_links();
    void long_part_list_fills_in_steps();
    void refusals_data();
    void refusals();
    void resume_box_lists_complete_files_data();
    void resume_box_lists_complete_files();
    void mb_line_data();
    void mb_line();
    void mb_line_follows_every_count_data();
    void mb_line_follows_every_count();
    void mb_line_never_relays_out_the_dialog();
    void whole_batch_ends_in_success();
    void batch_outcome_box_data();
    void batch_outcome_box();
    void stop_before_any_file_completed();
    void stop_after_a_completed_file();
    void late_reports_never_take_back_the_stop();
    void parts_of_one_name_are_named_before_the_start_data();
    void parts_of_one_name_are_named_before_the_start();
    void closing_while_running_data();
    void closing_while_running();
    void escape_rejects_without_question();
    void destroyed_while_running_keeps_partial_file();
    void help_box();

private:
    // "http://…/page_{key}" whose page names "/files/{key}", served with ranges.
    QString serve_part(const QString &key, const QByteArray &body)
    {
        // A download takes two requests: the link given to the dialog leads to this page, and the
        // script in it names the address of the file itself. Tests can therefore hold or fail
        // either step on its own.
        server.on(u"/page_" % key, Reply::text("<script>window.open(\"" +
                                               server.url(u"/files/" % key).toUtf8() + "\")</script>"));
        server.on(u"/files/" % key, Reply::file(body));
        return server.url(u"/page_" % key);
    }
    // The same, with the file's body held after its first 16 KiB until
    // release(), which sends the rest or, for a stalled part, cuts it off.
    QString serve_held_part(const QString &key, const QByteArray &body, bool stalled = false)
    {
        // Registers the page and the plain file first. The held reply below is registered for the
        // same file path afterwards and takes its place, so this order must stay.
        const QString link = serve_part(key, body);
        Reply held = Reply::file(body);
        (stalled ? held.stall_after : held.pause_after) = 16384;
        server.on(u"/files/" % key, held);
        return link;
    }
    void use_folder(DownloadDialog &dialog) const { dialog.download_folder = folder.path(); }

    // Shared by all tests, so replies registered by one row are still there for the next. The
    // tests keep apart by starting their keys with different letters, such as w1_, o1_ and t1_.
    LoopbackServer server;
    QTemporaryDir folder;
};

void TestDownloadDialog::construction()
{
    // Each link is a case for the box's text: a normal file name, a last segment without an
    // extension, an optional part, an ampersand in text without any slash, an address ending in a
    // slash, and a repeat of the first link. The repeat must get a box of its own.
    const QStringList links{
        QStringLiteral("https://files.test/abc/k1_part1.rar"),
        QStringLiteral("https://files.test/abc/DLC"),
        QStringLiteral("https://files.test/x/Bonus_Content.rar"),
        QStringLiteral("nolink&slash"),
        QStringLiteral("https://files.test/y/"),
        QStringLiteral("https://files.test/abc/k1_part1.rar"),
    };
    DownloadDialog dialog(QStringLiteral("<b>Star</b> [*] Harbor"), links, file_host);
    // Qt reads "[*]" in a window title as the place for the modified mark, and a doubled one as
    // the literal text. The game's own "[*]" therefore has to be doubled in the title, while the
    // header label shows it once.
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Vexlo : Download Manager - <b>Star</b> [*][*] Harbor"));
    QCOMPARE(dialog.geometry(), QRect(400, 300, 900, 700));
    QCOMPARE(dialog.download_folder, QDir::homePath() + u"/Downloads");
    QVERIFY(!dialog.download_thread);

    const auto labels = dialog.findChildren<QLabel *>();
    // The header is looked up by its full text, then checked to be plain text: with Qt's automatic
    // format the <b> in the game's name would be taken as markup and vanish from the screen.
    const auto header = std::find_if(labels.begin(), labels.end(), [](QLabel *label) {
        return label->text() == u"Game: <b>Star</b> [*] Harbor";
    });
    QVERIFY(header != labels.end());
    QCOMPARE((*header)->textFormat(), Qt::PlainText);
    QCOMPARE(dialog.folder_label->text(), u"Save to: " + QDir::homePath() + u"/Downloads");
    QVERIFY(dialog.folder_label->wordWrap());

    QStringList titles;
    for (const QGroupBox *group : dialog.findChildren<QGroupBox *>())
        titles.append(group->title());
    QCOMPARE(titles, (QStringList{QStringLiteral("Download Location"),
                                  QStringLiteral("Download Links (6 found \u2014 5 required, 1 optional)")}));

    // "DLC" and the empty segment after "y/" give no usable file name, so those boxes fall back to
    // download_part_ and the link's position, 2 and 5. The ampersand is doubled because a single
    // one in a check box's text marks a shortcut key and is not shown.
    const QStringList expected_texts{"Part 1: k1_part1.rar",      "Part 2: download_part_2",
                                     "Part 3: Bonus_Content.rar", "Part 4: nolink&&slash",
                                     "Part 5: download_part_5",   "Part 6: k1_part1.rar"};
    QCOMPARE(dialog.link_checkboxes.size(), links.size());
    QCOMPARE(dialog.scroll_layout->count(), links.size()); // no stretch after the last box
    // Boxes, links and layout items must keep the same order and index. Of the six only index 2,
    // Bonus_Content.rar, counts as optional: it starts unticked, carries the property and has the
    // yellow colour, which fits the "5 required, 1 optional" in the group's title.
    for (qsizetype i = 0; i < links.size(); ++i) {
        const auto &[checkbox, link] = dialog.link_checkboxes.at(i);
        const bool optional = i == 2;
        QCOMPARE(link, links.at(i));
        QCOMPARE(checkbox->text(), expected_texts.at(i));
        QCOMPARE(checkbox->isChecked(), !optional);
        QCOMPARE(checkbox->property(DownloadDialog::is_optional_property).toBool(), optional);
        QCOMPARE(dialog.scroll_layout->itemAt(int(i))->widget(), checkbox);
        const QString colour = optional ? QStringLiteral("#eab308") : QStringLiteral("#ffffff");
        QVERIFY(checkbox->styleSheet().startsWith(u"QCheckBox { color: " + colour));
    }

    // isHidden() is asked because the dialog is never shown here. isVisible() would be false for
    // every child, whereas isHidden() tells whether the widget itself was hidden.
    QVERIFY(dialog.progress_bar->isHidden());
    QVERIFY(dialog.stop_btn->isHidden());
    QVERIFY(!dialog.download_btn->isHidden());
    QCOMPARE(dialog.status_label->text(), QStringLiteral("Ready to download"));
    QCOMPARE(dialog.download_info->text(), QString());
    QCOMPARE(dialog.download_btn->button_type, QStringLiteral("primary"));
    QCOMPARE(dialog.stop_btn->button_type, QStringLiteral("danger"));
    QCOMPARE(dialog.resume_info_btn->text(), QStringLiteral("Help"));
    QCOMPARE(dialog.resume_info_btn->maximumWidth(), 120);
    QVERIFY(button(dialog, QStringLiteral("Close")));
    QCOMPARE(button(dialog, QStringLiteral("Browse"))->maximumWidth(), 100);
    QVERIFY(dialog.styleSheet().startsWith(u"QDialog { background-color: #0d0d0d; color: #e5e5e5; }"));
}

void TestDownloadDialog::selection_buttons_and_selected_links()
{
    // The first and third links are equal on purpose: selected links are given per box, so a
    // repeated address appears twice and is not merged.
    const QStringList links{QStringLiteral("https://files.test/a/k_part1.rar"),
                            QStringLiteral("https://files.test/a/extras_pack.zip"),
                            QStringLiteral("https://files.test/a/k_part1.rar")};
    DownloadDialog dialog(game, links, file_host);
    QCOMPARE(dialog.get_selected_links(), (QStringList{links[0], links[2]}));
    button(dialog, QStringLiteral("Deselect All"))->click();
    QCOMPARE(dialog.get_selected_links(), QStringList());
    button(dialog, QStringLiteral("Select All"))->click();
    QCOMPARE(dialog.get_selected_links(), links);
    // The marks stay as built, whatever is ticked.
    QVERIFY(dialog.link_checkboxes[1].first->property(DownloadDialog::is_optional_property).toBool());
}

void TestDownloadDialog::long_part_list_fills_in_steps()
{
    // Every seventh part optional; far more parts than one step makes.
    QStringList links;
    QStringList required;
    // Multiples of 7 up to 224 make 32 optional parts, which leaves 198 required ones that start
    // ticked.
    for (int i = 1; i <= 230; ++i) {
        const QString number = QString::number(i);
        links.append(u"https://files.test/k" % number %
                     (i % 7 == 0 ? QStringLiteral("/extras_") : QStringLiteral("/x_part")) % number);
        if (i % 7 != 0)
            required.append(links.last());
    }
    DownloadDialog dialog(game, links, file_host);
    dialog.show();
    // Waiting for the window runs the event loop, yet the check below still expects boxes to be
    // missing. The list has to be long enough that the steps run so far cannot have finished it.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Before every box is made, the selection is already the whole one.
    QVERIFY(dialog.link_checkboxes.size() < links.size());
    QCOMPARE(dialog.get_selected_links(), required);
    // The remaining boxes are made from the event loop, so this keeps it turning until all 230 are
    // there.
    QTRY_COMPARE(dialog.link_checkboxes.size(), links.size());
    QCOMPARE(dialog.scroll_layout->count(), links.size());
    QWidget *follows = button(dialog, QStringLiteral("Browse"));
    // Walks the layout and the Tab order together. The boxes must follow "Browse" directly and one
    // another without a gap, although many were created after the buttons that come later in the
    // chain. They must also be visible, since a child added to a window already shown stays hidden
    // until something shows it.
    for (qsizetype i = 0; i < links.size(); ++i) {
        const auto &[checkbox, link] = dialog.link_checkboxes.at(i);
        QCOMPARE(link, links.at(i));
        QCOMPARE(dialog.scroll_layout->itemAt(int(i))->widget(), checkbox);
        QVERIFY(checkbox->isVisible());
        QCOMPARE(checkbox->text().section(u':', 0, 0), u"Part " % QString::number(i + 1));
        QCOMPARE(follows->nextInFocusChain(), checkbox);
        follows = checkbox;
    }
    // The chain also holds widgets that Tab passes over, such as containers. The loop skips those
    // to find where Tab really goes from the last box, which must be "Select All".
    QWidget *after = follows->nextInFocusChain();
    while (!(after->focusPolicy() & Qt::TabFocus))
        after = after->nextInFocusChain();
    QCOMPARE(after, button(dialog, QStringLiteral("Select All")));
    // The boxes do not overlap: each was laid out.
    const auto &boxes = dialog.link_checkboxes;
    QVERIFY(boxes.at(0).first->geometry().bottom() < boxes.at(1).first->geometry().top());
    QVERIFY(boxes.at(228).first->geometry().bottom() < boxes.at(229).first->geometry().top());

    // A selection made before the last step reaches every part.
    DownloadDialog early(game, links, file_host);
    // This dialog is never shown and no events are processed before the end of the test, so the
    // boxes missing here have to be made by the selection calls themselves. The last check
    // confirms that all 230 then exist.
    QVERIFY(early.link_checkboxes.size() < links.size());
    early.select_all_links();
    QCOMPARE(early.get_selected_links(), links);
    early.deselect_all_links();
    QCOMPARE(early.get_selected_links(), QStringList());
    QCOMPARE(early.link_checkboxes.size(), links.size());
}

// Each row gives a case that start_download() must refuse with a warning. For the folder cases
// text_start is just the beginning, and the test adds the path and the closing advice.
void TestDownloadDialog::refusals_data()
{
    QTest::addColumn<QString>("case_name");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text_start");
    QTest::addRow("nothing ticked") << "none"
                                    << "No Selection"
                                    << "Please select at least one file to download.";
    QTest::addRow("folder deleted") << "missing"
                                    << "Invalid Folder"
                                    << "The selected download folder does not exist:\n";
    QTest::addRow("folder not writable") << "read-only"
                                         << "Invalid Folder"
                                         << "You don't have permission to write to:\n";
}

void TestDownloadDialog::refusals()
{
    QFETCH(QString, case_name);
    QFETCH(QString, title);
    QFETCH(QString, text_start);
    DownloadDialog dialog(game, {serve_part(QStringLiteral("r1"), pattern(100))}, file_host);
    QString folder_path = folder.path();
    // Only one thing is wrong in each case: with nothing ticked the folder is good, and in the
    // folder cases the part is ticked. The box that appears thus points to the check that refused.
    if (case_name == u"none") {
        dialog.deselect_all_links();
    } else if (case_name == u"missing") {
        folder_path = folder.filePath(QStringLiteral("gone"));
    } else {
        folder_path = folder.filePath(QStringLiteral("locked"));
        QVERIFY(QDir().mkdir(folder_path));
        QVERIFY(::chmod(QFile::encodeName(folder_path).constData(), 0555) == 0);
        // The superuser may write anywhere the mode forbids; a process folder refuses even it.
        if (::access(QFile::encodeName(folder_path).constData(), W_OK) == 0)
            folder_path = QStringLiteral("/proc/self");
    }
    // Set directly on the dialog, as the user's choice of a folder would otherwise go through
    // "Browse".
    dialog.download_folder = folder_path;
    MessageBoxCatcher catcher;
    dialog.start_download();
    QCOMPARE(catcher.boxes.size(), 1);
    QCOMPARE(catcher.boxes[0].icon, QMessageBox::Warning);
    QCOMPARE(catcher.boxes[0].title, title);
    QVERIFY2(catcher.boxes[0].text.startsWith(text_start), qPrintable(catcher.boxes[0].text));
    if (case_name != u"none")
        QCOMPARE(catcher.boxes[0].text, text_start + folder_path + u"\n\nPlease select a " +
                                            (case_name == u"missing" ? u"valid" : u"different") +
                                            u" folder.");
    QCOMPARE(catcher.boxes[0].parent.data(), &dialog);
    // A refusal must leave the dialog as it was before the start: no worker, the start button in
    // place, no stop button and no bar.
    QVERIFY(!dialog.download_thread);
    QVERIFY(!dialog.download_btn->isHidden());
    QVERIFY(dialog.stop_btn->isHidden());
    QVERIFY(dialog.progress_bar->isHidden());
}

void TestDownloadDialog::resume_box_lists_complete_files_data()
{
    // The sizes are those of files already on disk, the first being part 1. The listing is the
    // expected text up to the sentence about resuming, which the test adds itself.
    QTest::addColumn<QList<qint64>>("sizes");
    QTest::addColumn<QString>("listing");
    // 1,100,000 bytes is just over 1 MiB, so the file counts as complete, and 1,100,000 /
    // 1,048,576 = 1.049 is shown as 1.0 MB.
    const qint64 big = 1'100'000;
    const QString entry = QStringLiteral("Star Harbor_part%1.rar (1.0 MB)");
    QString five;
    for (int i = 1; i <= 5; ++i)
        five += (i > 1 ? u"\n" : u"") + entry.arg(i);
    // At most five names are listed: with seven complete files the count says 7, five are named
    // and the last line says "and 2 more".
    QTest::addRow("seven complete") << QList<qint64>(7, big)
                                    << u"Found 7 existing files that will be skipped:\n\n" + five +
                                           u"\n... and 2 more";
    QTest::addRow("five complete") << QList<qint64>(5, big)
                                   << u"Found 5 existing files that will be skipped:\n\n" + five;
    // The limit is strict. A file of 1,048,576 bytes is fetched again, one of 1,048,577 bytes is
    // skipped, and both would read as 1.0 MB.
    QTest::addRow("exactly 1 MiB is not complete")
        << QList<qint64>{1'048'576, 1'048'577}
        << QStringLiteral("Found 1 existing files that will be skipped:\n\nStar Harbor_part2.rar (1.0 MB)");
}

void TestDownloadDialog::resume_box_lists_complete_files()
{
    QFETCH(QList<qint64>, sizes);
    QFETCH(QString, listing);
    QStringList links;
    // The file on disk is filled with 'x' and has the served file's size but not its bytes. The
    // contents therefore tell a skipped file from one that was fetched.
    for (int i = 1; i <= sizes.size(); ++i) {
        const QString key = u"b" % QString::number(i) % u"_part" % QString::number(i) % u".rar";
        links.append(serve_part(key, pattern(sizes[i - 1], i)));
        QVERIFY(write_file(folder.filePath(u"Star Harbor_part" % QString::number(i) % u".rar"),
                           QByteArray(sizes[i - 1], 'x')));
    }
    DownloadDialog dialog(game, links, file_host);
    use_folder(dialog);
    MessageBoxCatcher catcher;
    dialog.start_download();
    // The box comes up inside start_download(), so it is already caught when the call returns.
    QVERIFY(!catcher.boxes.isEmpty());
    QCOMPARE(catcher.boxes[0].icon, QMessageBox::Information);
    QCOMPARE(catcher.boxes[0].title, QStringLiteral("Resume Download"));
    QCOMPARE(catcher.boxes[0].text,
             listing + u"\n\nDownloads will resume from where they left off for incomplete files.");
    // The batch then runs: every listed file is skipped, the others fetched.
    QTRY_COMPARE_WITH_TIMEOUT(catcher.boxes.size(), 2, 20'000);
    QCOMPARE(catcher.boxes[1].title, QStringLiteral("Success"));
    QCOMPARE(catcher.boxes[1].text, u"Successfully downloaded " % QString::number(sizes.size()) % u" files!");
    // True only for the row with a file of exactly 1 MiB. The served pattern must have replaced
    // the 'x' bytes there, which proves that the file was downloaded and not skipped.
    if (sizes.first() == 1'048'576)
        QCOMPARE(read_file(folder.filePath(QStringLiteral("Star Harbor_part1.rar"))), pattern(1'048'576, 1));
}

void TestDownloadDialog::mb_line_data()
{
    // Each row is a second report, made after one that left the line at "1.5 MB / 3.0 MB". Rows
    // expecting that text with other counts show that a zero in either count leaves the line
    // alone.
    QTest::addColumn<qint64>("downloaded");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QString>("line");
    QTest::addRow("a quarter, tie to even")
        << qint64(262'144) << qint64(1'048'576) << "Downloaded: 0.2 MB / 1.0 MB";
    QTest::addRow("three quarters, tie to even")
        << qint64(786'432) << qint64(2'097'152) << "Downloaded: 0.8 MB / 2.0 MB";
    QTest::addRow("one and a half") << qint64(1'572'864) << qint64(3'145'728)
                                    << "Downloaded: 1.5 MB / 3.0 MB";
    QTest::addRow("no total keeps the line") << qint64(5) << qint64(0) << "Downloaded: 1.5 MB / 3.0 MB";
    QTest::addRow("nothing yet keeps the line") << qint64(0) << qint64(10) << "Downloaded: 1.5 MB / 3.0 MB";
    QTest::addRow("a larger part after a small one shows its total at once")
        << qint64(1'572'864) << qint64(5'242'880) << "Downloaded: 1.5 MB / 5.0 MB";
}

void TestDownloadDialog::mb_line()
{
    QFETCH(qint64, downloaded);
    QFETCH(qint64, total);
    QFETCH(QString, line);
    DownloadDialog dialog(game, {}, file_host);
    // Gives the dialog a known state first: bar at 40 and 1,572,864 of 3,145,728 bytes, which is
    // 1.5 of 3.0 MB. What the second call does not touch can then be told from what it sets.
    dialog.update_progress(QStringLiteral("Downloading a"), 40, 1'572'864, 3'145'728);
    dialog.update_progress(QStringLiteral("Downloading b"), 0, downloaded, total);
    QCOMPARE(dialog.status_label->text(), QStringLiteral("Downloading b"));
    QCOMPARE(dialog.progress_bar->value(), 40); // progress 0 leaves the bar
    QCOMPARE(dialog.download_info->text(), line);
}

void TestDownloadDialog::mb_line_follows_every_count_data()
{
    using Counts = QList<std::pair<qint64, qint64>>;
    // Each row is a sequence fed to one dialog, since the line must come out right whatever was
    // shown before. A single report per row could not show a stale line.
    QTest::addColumn<Counts>("counts");
    Counts stream;
    // Steps of 8,192 bytes are much smaller than a tenth of a megabyte, about 104,858 bytes, so
    // most reports leave the text as it is and a few must change it.
    for (qint64 downloaded = 8192; downloaded <= 3'000'000; downloaded += 8192)
        stream.append({downloaded, 3'000'000});
    QTest::addRow("chunks across many tenths") << stream;
    Counts edges;
    // The shown tenth changes at or next to each of these counts. For example 52,428 bytes is just
    // under 0.05 MB and gives 0.0, while 52,429 gives 0.1. Three bytes on either side cover both
    // results. The total of 10 reads as 0.0 MB and is not zero, because a zero total would keep
    // the old line.
    for (const qint64 edge : {52'429, 157'287, 262'144, 786'432, 1'310'720})
        for (qint64 downloaded = edge - 3; downloaded <= edge + 3; ++downloaded)
            edges.append({downloaded, 10});
    QTest::addRow("byte by byte over edges and ties") << edges;
    QTest::addRow("a new part starts low with a smaller total")
        << Counts{{900'000, 2'000'000}, {950'000, 2'000'000}, {8192, 200'000},
                  {16'384, 200'000},    {104'857, 200'000},   {104'858, 200'000}};
    // 0.1 MB runs from 52,429 to 157,286 bytes; back inside a range seen before.
    QTest::addRow("back and forth over a tenth's edges")
        << Counts{{60'000, 10}, {150'000, 10}, {157'287, 10}, {100'000, 10}, {157'286, 10},
                  {52'428, 10}, {52'429, 10},  {160'000, 10}, {155'000, 10}};
    // 262,144 and 1,310,720 bytes are exactly 0.25 and 1.25 MB, shown as 0.2
    // and 1.2; 786,432 is 0.75 MB, shown as 0.8. Each comes right after a
    // count of the tenth above.
    QTest::addRow("down onto a tenth's lower edge at an exact tie") << Counts{
        {262'145, 262'145}, {262'144, 262'145}, {262'144, 262'144},     {786'433, 10},         {786'432, 10},
        {1'310'721, 10},    {1'310'720, 10},    {1'310'720, 1'310'721}, {1'310'720, 1'310'720}};
    // The downloaded count stays at 1.0 MB while the total moves over an edge: 2,149,581 bytes is
    // just above 2.05 MB and gives 2.1, one byte less gives 2.0. Watching only the first number
    // would miss these changes.
    QTest::addRow("the total changes alone") << Counts{
        {1'048'576, 2'097'152}, {1'048'576, 2'149'581}, {1'048'576, 2'149'580}, {1'048'576, 3'145'728}};
}

void TestDownloadDialog::mb_line_follows_every_count()
{
    // The line after each report is the one worked out afresh from its counts.
    using Counts = QList<std::pair<qint64, qint64>>;
    // The alias is needed here: QFETCH is a macro, and the comma inside std::pair's template
    // arguments would split its type into two macro arguments.
    QFETCH(Counts, counts);
    DownloadDialog dialog(game, {}, file_host);
    // Works out the expected text from the counts alone, with no memory of the report before, so
    // any value the dialog wrongly carries over shows up as a difference.
    const auto mb = [](qint64 bytes) { return format_one_decimal(double(bytes) / 1'048'576); };
    for (const auto &[downloaded, total] : counts) {
        dialog.update_progress(QStringLiteral("Downloading a"), 1, downloaded, total);
        QCOMPARE(dialog.download_info->text(),
                 u"Downloaded: " % mb(downloaded) % u" MB / " % mb(total) % u" MB");
    }
}

void TestDownloadDialog::mb_line_never_relays_out_the_dialog()
{
    DownloadDialog dialog(game, {QStringLiteral("https://files.test/a/k_part1.rar")}, file_host);
    // The bar is shown beforehand, since showing it later would itself ask for a new layout.
    dialog.progress_bar->show();
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Lets the layout work from opening the window finish, so that the geometry read next is
    // settled.
    QCoreApplication::processEvents();
    const QRect room = dialog.download_info->geometry();
    // The info line is still empty here, yet it must already have the height of a line of text.
    // Otherwise the first text would push the other widgets about.
    QVERIFY(room.height() >= dialog.download_info->fontMetrics().height());
    // The status line changes at each new part, not with every chunk.
    dialog.update_progress(QStringLiteral("Downloading k_part1.rar"), 0, 0, 0);
    QCoreApplication::processEvents();
    // Installed only after the status text has changed and its events have been processed, so the
    // count starts from a quiet dialog.
    LayoutRequests requests(dialog);
    // The last step reports 200 × 1,000,003 = 200,000,600 bytes, the whole total, which is 190.7
    // MB. The text grows from "1.0" to "190.7" on the way, so a label that asked for room by its
    // text would be caught.
    for (qint64 step = 1; step <= 200; ++step)
        dialog.update_progress(QStringLiteral("Downloading k_part1.rar"), int(step / 2), step * 1'000'003,
                               200'000'600);
    QCoreApplication::processEvents();
    // Layout requests are posted and not handled at once, which is why events are processed before
    // the count is read.
    QCOMPARE(requests.count, 0);
    QCOMPARE(dialog.download_info->geometry(), room);
    QCOMPARE(dialog.download_info->text(), QStringLiteral("Downloaded: 190.7 MB / 190.7 MB"));
}

void TestDownloadDialog::whole_batch_ends_in_success()
{
    // The third part has "bonus" in its name, so it starts unticked. Success therefore speaks of 2
    // files, and only two files may be in the folder at the end.
    const QStringList links{serve_part(QStringLiteral("w1_part1.rar"), pattern(40'000, 1)),
                            serve_part(QStringLiteral("w2_part2.rar"), pattern(30'000, 2)),
                            serve_part(QStringLiteral("w3_bonus_pack.zip"), pattern(20'000, 3))};
    DownloadDialog dialog(game, links, file_host);
    use_folder(dialog);
    MessageBoxCatcher catcher;
    button(dialog, QStringLiteral("Start Download"))->click();
    // Checked straight after the click, with no event loop in between: the switch to the running
    // state belongs to the start itself and does not wait for the worker's first report.
    QVERIFY(dialog.download_btn->isHidden());
    QVERIFY(!dialog.stop_btn->isHidden());
    QVERIFY(!dialog.progress_bar->isHidden());
    QCOMPARE(dialog.progress_bar->maximum(), 100);
    QTRY_COMPARE_WITH_TIMEOUT(catcher.boxes.size(), 1, 20'000);
    QCOMPARE(catcher.boxes[0].icon, QMessageBox::Information);
    QCOMPARE(catcher.boxes[0].title, QStringLiteral("Success"));
    QCOMPARE(catcher.boxes[0].text, QStringLiteral("Successfully downloaded 2 files!"));
    QCOMPARE(catcher.boxes[0].parent.data(), &dialog);
    // The last report stays on the status line and the bar stays at 100 after success, while the
    // bar, the stop button and the byte counts are put away.
    QCOMPARE(dialog.status_label->text(), QStringLiteral("Downloaded: Star Harbor_part2.rar"));
    QCOMPARE(dialog.progress_bar->value(), 100);
    QVERIFY(dialog.progress_bar->isHidden());
    QVERIFY(dialog.stop_btn->isHidden());
    QCOMPARE(dialog.download_info->text(), QString());
    QCOMPARE(read_file(folder.filePath(QStringLiteral("Star Harbor_part1.rar"))), pattern(40'000, 1));
    QCOMPARE(read_file(folder.filePath(QStringLiteral("Star Harbor_part2.rar"))), pattern(30'000, 2));
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files).size(), 2);
    // The start button comes back separately from the box, once the worker's end has been handled,
    // so this is waited for and not checked at once.
    QTRY_VERIFY(!dialog.download_btn->isHidden());
}

void TestDownloadDialog::batch_outcome_box_data()
{
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QMessageBox::Icon>("icon");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    // Both kinds of failure use the same sentence with other counts: 1 and 1 when one page is
    // missing, 0 and 2 when the folder is gone.
    QTest::addRow("no part fails") << "none" << QMessageBox::Information << "Success"
                                   << "Successfully downloaded 2 files!";
    QTest::addRow("one part fails") << "one" << QMessageBox::Critical << "Error"
                                    << "Download finished with errors. 1 files completed, 1 files failed.";
    QTest::addRow("the folder vanishes")
        << "folder" << QMessageBox::Critical << "Error"
        << "Download finished with errors. 0 files completed, 2 files failed.";
}

void TestDownloadDialog::batch_outcome_box()
{
    QFETCH(QString, failing);
    QFETCH(QMessageBox::Icon, icon);
    QFETCH(QString, title);
    QFETCH(QString, text);
    const QStringList links{serve_part(QStringLiteral("o1_part1.rar"), pattern(20'000, 1)),
                            serve_part(QStringLiteral("o2_part2.rar"), pattern(30'000, 2))};
    // Replaces the second part's page with a 404 reply. The first part is untouched and must still
    // be completed and counted.
    if (failing == u"one")
        server.on(QStringLiteral("/page_o2_part2.rar"), Reply::text("<p>gone</p>", 404));
    const QString first_page_path = QStringLiteral("/page_o1_part1.rar");
    // The first page is held until the folder has gone.
    Reply first_page =
        Reply::text("<script>window.open(\"" + server.url(QStringLiteral("/files/o1_part1.rar")).toUtf8() +
                    "\")</script>");
    // Ten bytes of the page are sent and the rest waits, so the worker has begun but does not know
    // the file's address yet. The folder can then be removed before anything is written to it.
    if (failing == u"folder")
        first_page.pause_after = 10;
    server.on(first_page_path, first_page);
    // A folder inside the fixture's folder, so that the test can delete it without taking away the
    // one that belongs to the fixture.
    const QString target = folder.filePath(QStringLiteral("target"));
    QVERIFY(QDir().mkdir(target));

    // The same path is used in every row and the server outlives them, so a new request is
    // recognised by growth over this count and not by the list being non-empty.
    const qsizetype earlier_requests = server.requests(first_page_path).size();
    DownloadDialog dialog(game, links, file_host);
    dialog.download_folder = target;
    MessageBoxCatcher catcher;
    dialog.start_download();
    if (failing == u"folder") {
        QTRY_VERIFY_WITH_TIMEOUT(server.requests(first_page_path).size() > earlier_requests, 20'000);
        QVERIFY(QDir(target).removeRecursively());
        server.release();
    }
    QTRY_COMPARE_WITH_TIMEOUT(catcher.boxes.size(), 1, 20'000);
    QCOMPARE(catcher.boxes[0].icon, icon);
    QCOMPARE(catcher.boxes[0].title, title);
    QCOMPARE(catcher.boxes[0].text, text);
    QCOMPARE(catcher.boxes[0].parent.data(), &dialog);
    // The worker must not create the vanished folder again, so it exists at the end only in the
    // other two rows.
    QCOMPARE(QFileInfo::exists(target), failing != u"folder");
    QVERIFY(dialog.stop_btn->isHidden());
}

void TestDownloadDialog::stop_before_any_file_completed()
{
    // Stalled: after 16,384 of the 100,000 bytes nothing more comes, and release() cuts the
    // connection. The file can never be completed, so the count of 0 completed files is certain.
    const QString link = serve_held_part(QStringLiteral("s1_part1.rar"), pattern(100'000, 5), true);
    DownloadDialog dialog(game, {link}, file_host);
    use_folder(dialog);
    MessageBoxCatcher catcher;
    dialog.start_download();
    // The line first appears when bytes have been reported, so the stop is certain to hit a part
    // under way.
    QTRY_VERIFY_WITH_TIMEOUT(dialog.download_info->text().startsWith(u"Downloaded: "), 20'000);
    catcher.answer_next_with(QMessageBox::Yes);
    // Held in a QPointer taken before the stop, because the thread object may be deleted along the
    // way. A null pointer then counts as ended.
    const QPointer<DownloadThread> worker = dialog.download_thread;
    dialog.stop_download(); // the held part under way is cut: the worker ends within the wait
    QVERIFY(!worker || !worker->isRunning());
    // Only the question has come up at this point. The worker's closing message needs the event
    // loop, which has not run since, and arrives as the second box below.
    QCOMPARE(catcher.boxes.size(), 1);
    QCOMPARE(catcher.boxes[0].icon, QMessageBox::Question);
    QCOMPARE(catcher.boxes[0].title, QStringLiteral("Stop Download"));
    QCOMPARE(catcher.boxes[0].buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(dialog.status_label->text(), QStringLiteral("Download stopped by user"));
    QVERIFY(dialog.stop_btn->isHidden());
    QVERIFY(dialog.progress_bar->isHidden());
    QCOMPARE(dialog.download_info->text(), QString());
    // Back only once the worker's end has been handled: no second batch beside it.
    QVERIFY(dialog.download_btn->isHidden());
    server.release();
    QTRY_COMPARE_WITH_TIMEOUT(catcher.boxes.size(), 2, 20'000);
    // With no completed file there is no separate "Download Stopped" summary, so the total is two
    // boxes. The next test, with one completed file, gets three.
    QCOMPARE(catcher.boxes[1].icon, QMessageBox::Critical);
    QCOMPARE(catcher.boxes[1].title, QStringLiteral("Error"));
    QCOMPARE(catcher.boxes[1].text, QStringLiteral("Download stopped. 0 files completed, 1 files partial."));
    QTRY_VERIFY(!dialog.download_btn->isHidden());
    dialog.stop_download(); // nothing runs: asks nothing
    QCOMPARE(catcher.boxes.size(), 2);
}

void TestDownloadDialog::stop_after_a_completed_file()
{
    const QByteArray held_body = pattern(100'000, 12);
    const QStringList links{serve_part(QStringLiteral("t1_part1.rar"), pattern(20'000, 11)),
                            serve_held_part(QStringLiteral("t2_part2.rar"), held_body)};
    DownloadDialog dialog(game, links, file_host);
    use_folder(dialog);
    MessageBoxCatcher catcher;
    dialog.start_download();
    // The status naming part 2 shows that part 1 is finished, which is what makes the stop count
    // one completed file.
    QTRY_VERIFY_WITH_TIMEOUT(dialog.status_label->text() == u"Downloading Star Harbor_part2.rar", 20'000);
    catcher.answer_next_with(QMessageBox::Yes);
    const QPointer<DownloadThread> worker = dialog.download_thread;
    // The held part is never let go: the Stop itself must end it.
    dialog.stop_download();
    QVERIFY(!worker || !worker->isRunning());
    // The worker's finished comes up on top of the summary box.
    QTRY_COMPARE_WITH_TIMEOUT(catcher.boxes.size(), 3, 20'000);
    // The summary and the worker's closing message can be recorded in either order, so they are
    // looked up by title and not by index.
    QMap<QString, QString> texts;
    for (const CapturedBox &box : std::as_const(catcher.boxes))
        texts.insert(box.title, box.text);
    QCOMPARE(texts.value(QStringLiteral("Download Stopped")),
             QStringLiteral("Download stopped successfully!\n\n\u2705 1 files completed\n"
                            "\u23F8\uFE0F 1 files partial (can be resumed)\n\n"
                            "To resume, just start the download again."));
    QCOMPARE(texts.value(QStringLiteral("Error")),
             QStringLiteral("Download stopped. 1 files completed, 1 files partial."));
    // The cut part is reported neither as done nor as failed.
    QTRY_VERIFY(!dialog.download_btn->isHidden());
    const QString status = dialog.status_label->text();
    QCOMPARE(status, QStringLiteral("Download stopped by user"));
    // The cut part must not exist under its final name, as it could be taken for a finished file.
    // Its bytes stay in a file ending in .part, holding exactly the 16,384 that were sent.
    const QString final_path = folder.filePath(QStringLiteral("Star Harbor_part2.rar"));
    QVERIFY(!QFileInfo::exists(final_path));
    const QStringList partials = QDir(folder.path()).entryList({QStringLiteral("*.part")}, QDir::Files);
    QCOMPARE(partials.size(), 1);
    QCOMPARE(read_file(folder.filePath(partials[0])), held_body.first(16384));

    // The next start continues the cut part.
    server.release();
    // The path now answers with the whole file without a pause. With the held reply still in place
    // the second batch would wait again.
    server.on(QStringLiteral("/files/t2_part2.rar"), Reply::file(held_body));
    QTRY_VERIFY(!dialog.download_btn->isHidden());
    dialog.download_btn->click();
    // Just one more box is expected. The finished part 1 has 20,000 bytes, far below the size at
    // which a file is listed as complete, so no "Resume Download" box comes before the success.
    QTRY_COMPARE_WITH_TIMEOUT(catcher.boxes.size(), 4, 20'000);
    QCOMPARE(catcher.boxes[3].text, QStringLiteral("Successfully downloaded 2 files!"));
    QCOMPARE(read_file(final_path), held_body);
    // Proves that the part was continued and not fetched afresh: the last request asks for the
    // bytes from 16,384 on, which is the size of the partial file.
    QCOMPARE(server.requests(QStringLiteral("/files/t2_part2.rar")).last().header("range"), "bytes=16384-");
}

namespace {

// Keeps a worker's batches of reports from its handler while holding: they
// wait in the worker until it hands them over itself.
class HeldReports final : public QObject {
public:
    // The worker object belongs to the thread that made it, the one running the test, so events
    // sent to it are delivered there and this filter may watch them.
    explicit HeldReports(QObject &worker) { worker.installEventFilter(this); }
    bool holding = true;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        // Swallows the worker object's own custom events and timers while holding. Queued signal
        // calls and deferred deletion have event types below QEvent::User, so they still pass and
        // the worker can end normally.
        return holding && (event->type() >= QEvent::User || event->type() == QEvent::Timer);
    }
};

} // namespace

void TestDownloadDialog::late_reports_never_take_back_the_stop()
{
    const QString link = serve_held_part(QStringLiteral("l1_part1.rar"), pattern(100'000, 6));
    DownloadDialog dialog(game, {link}, file_host);
    use_folder(dialog);
    MessageBoxCatcher catcher;
    dialog.start_download();
    const QPointer<DownloadThread> worker = dialog.download_thread;
    QVERIFY(worker);
    // Installed right after the start, before the event loop has run again, so not even the first
    // report can slip through to its handler.
    HeldReports held(*worker);
    // A part counts as partial once a report of its bytes is on its way.
    QTRY_VERIFY_WITH_TIMEOUT(worker->partial_count() > 0, 20'000);
    // The dialog shows no byte counts here, as its reports are held, so the test had to ask the
    // worker itself whether a part was under way.
    catcher.answer_next_with(QMessageBox::Yes);
    dialog.stop_download();
    QCOMPARE(dialog.status_label->text(), QStringLiteral("Download stopped by user"));
    // The worker has ended; its waiting reports come now, then its finished.
    held.holding = false;
    QTRY_COMPARE_WITH_TIMEOUT(catcher.boxes.size(), 2, 20'000);
    QCOMPARE(catcher.boxes[1].text, QStringLiteral("Download stopped. 0 files completed, 1 files partial."));
    QTRY_VERIFY(!dialog.download_btn->isHidden());
    QCOMPARE(dialog.status_label->text(), QStringLiteral("Download stopped by user"));
    QCOMPARE(dialog.download_info->text(), QString());
}

void TestDownloadDialog::parts_of_one_name_are_named_before_the_start_data()
{
    QTest::addColumn<bool>("go_on");
    // The cancel row comes first. It expects that /page_n1_part1.rar was never requested, and the
    // other row does request that page.
    QTest::addRow("cancel: nothing starts") << false;
    QTest::addRow("go on with the first of each name") << true;
}

void TestDownloadDialog::parts_of_one_name_are_named_before_the_start()
{
    QFETCH(bool, go_on);
    // Parts 1 and 4, and 2 and 5, come from folders of the host with one file name each.
    QStringList links;
    // The bytes differ by position: the pattern seed is the list's length before the append plus
    // 20, so the five parts get 20 to 24. The contents of a saved file thus tell which link it
    // came from.
    for (const char *key : {"n1_part1.rar", "n2_part2.rar", "n3_part3.rar", "n4_part1.rar", "n5_part2.rar"})
        links.append(serve_part(QString::fromLatin1(key), pattern(20'000, int(links.size()) + 20)));
    DownloadDialog dialog(game, links, file_host);
    use_folder(dialog);
    // Part 3 is left out of the batch, so it must be missing from the warning as well. The numbers
    // in the box are positions in the full list, which is why 4 and 5 do not move up.
    dialog.link_checkboxes[2].first->setChecked(false);
    MessageBoxCatcher catcher;
    // No answer is prepared in the cancel row, and the box must then not be taken as a Yes.
    if (go_on)
        catcher.answer_next_with(QMessageBox::Yes);
    dialog.start_download();
    QVERIFY(!catcher.boxes.isEmpty());
    QCOMPARE(catcher.boxes[0].icon, QMessageBox::Warning);
    QCOMPARE(catcher.boxes[0].title, QStringLiteral("Same File Names"));
    QCOMPARE(catcher.boxes[0].buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(catcher.boxes[0].text_format, Qt::PlainText);
    QCOMPARE(catcher.boxes[0].text,
             QStringLiteral("Some selected parts would be saved under the same file name:\n\n"
                            "Star Harbor_part1.rar: parts 1, 4\nStar Harbor_part2.rar: parts 2, 5\n\n"
                            "Only the first part of each name can be downloaded; the others would overwrite "
                            "it or be skipped as complete.\n\nDownload only the first part of each name?"));
    if (!go_on) {
        QCOMPARE(catcher.boxes.size(), 1);
        QVERIFY(!dialog.download_thread);
        QVERIFY(!dialog.download_btn->isHidden());
        QVERIFY(server.requests(QStringLiteral("/page_n1_part1.rar")).isEmpty());
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(catcher.boxes.size(), 2, 20'000);
    QCOMPARE(catcher.boxes[1].text, QStringLiteral("Successfully downloaded 2 files!"));
    // Seeds 20 and 21 belong to the first and second links, so the first part of each name was
    // kept and not written over by parts 4 and 5, whose seeds are 23 and 24.
    QCOMPARE(read_file(folder.filePath(QStringLiteral("Star Harbor_part1.rar"))), pattern(20'000, 20));
    QCOMPARE(read_file(folder.filePath(QStringLiteral("Star Harbor_part2.rar"))), pattern(20'000, 21));
    // The dropped parts must not even have their pages requested: they are taken out before the
    // batch begins, not skipped later.
    QVERIFY(server.requests(QStringLiteral("/page_n4_part1.rar")).isEmpty());
    QVERIFY(server.requests(QStringLiteral("/page_n5_part2.rar")).isEmpty());
}

void TestDownloadDialog::closing_while_running_data()
{
    QTest::addColumn<bool>("yes");
    QTest::addRow("no keeps it open") << false;
    QTest::addRow("yes closes and stops") << true;
}

void TestDownloadDialog::closing_while_running()
{
    QFETCH(bool, yes);
    // The first part is held so that the question comes while it is running. The second shows
    // whether the batch went on afterwards.
    const QStringList links{serve_held_part(QStringLiteral("c1_part1.rar"), pattern(100'000, 6)),
                            serve_part(QStringLiteral("c2_part2.rar"), pattern(20'000, 7))};
    DownloadDialog dialog(game, links, file_host);
    use_folder(dialog);
    dialog.show();
    MessageBoxCatcher catcher;
    dialog.start_download();
    QTRY_VERIFY_WITH_TIMEOUT(dialog.download_info->text().startsWith(u"Downloaded: "), 20'000);
    catcher.answer_next_with(yes ? QMessageBox::Yes : QMessageBox::No);
    button(dialog, QStringLiteral("Close"))->click();
    QCOMPARE(catcher.boxes.size(), 1);
    QCOMPARE(catcher.boxes[0].title, QStringLiteral("Download in Progress"));
    QCOMPARE(catcher.boxes[0].text, QStringLiteral("Downloads are still running. Stop and close?"));
    // Yes hides the dialog at once and does not wait for the worker, which still runs because its
    // part is held. The object itself has to outlive the worker's end, since the closing box comes
    // from it.
    QCOMPARE(dialog.isVisible(), !yes);
    QVERIFY(dialog.download_thread && dialog.download_thread->isRunning());
    server.release();
    QTRY_COMPARE_WITH_TIMEOUT(catcher.boxes.size(), 2, 20'000);
    // After a Yes here the part under way is still finished and only the next one is left out,
    // hence 1 completed and 0 partial. The stop button differs: it cuts the running part.
    if (yes) {
        QCOMPARE(catcher.boxes[1].title, QStringLiteral("Error"));
        QCOMPARE(catcher.boxes[1].text,
                 QStringLiteral("Download stopped. 1 files completed, 0 files partial."));
        QVERIFY(!QFileInfo::exists(folder.filePath(QStringLiteral("Star Harbor_part2.rar"))));
    } else {
        QCOMPARE(catcher.boxes[1].title, QStringLiteral("Success"));
        QCOMPARE(read_file(folder.filePath(QStringLiteral("Star Harbor_part2.rar"))), pattern(20'000, 7));
    }
    QCOMPARE(read_file(folder.filePath(QStringLiteral("Star Harbor_part1.rar"))), pattern(100'000, 6));
    // Closing while idle asks nothing.
    dialog.show();
    // The closing box can appear while the thread is still winding down. Closing in that moment
    // could bring up the question again, so the test waits for the end first.
    QTRY_VERIFY(!dialog.download_thread || !dialog.download_thread->isRunning());
    dialog.close();
    QCOMPARE(catcher.boxes.size(), 2);
    QVERIFY(!dialog.isVisible());
}

void TestDownloadDialog::escape_rejects_without_question()
{
    const QString link = serve_held_part(QStringLiteral("e1_part1.rar"), pattern(100'000, 8));
    DownloadDialog dialog(game, {link}, file_host);
    use_folder(dialog);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    MessageBoxCatcher catcher;
    dialog.start_download();
    // The part is held at this point, so Escape is pressed while the batch is certainly running.
    QTRY_VERIFY_WITH_TIMEOUT(dialog.download_info->text().startsWith(u"Downloaded: "), 20'000);
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    // Escape goes through reject, not through the question asked on closing. The batch is not
    // stopped either: once released it completes behind the hidden dialog and reports success.
    QCOMPARE(catcher.boxes.size(), 0);
    server.release();
    QTRY_COMPARE_WITH_TIMEOUT(catcher.boxes.size(), 1, 20'000);
    QCOMPARE(catcher.boxes[0].title, QStringLiteral("Success"));
    QCOMPARE(read_file(folder.filePath(QStringLiteral("Star Harbor_part1.rar"))), pattern(100'000, 8));
}

void TestDownloadDialog::destroyed_while_running_keeps_partial_file()
{
    const QByteArray body = pattern(200'000, 9);
    const QString link = serve_held_part(QStringLiteral("q1_part1.rar"), body);
    const QString final_path = folder.filePath(QStringLiteral("Star Harbor_part1.rar"));
    {
        // Kept on the heap so that the test picks the moment of destruction. The inner block also
        // ends the first message box catcher before the second is made.
        auto dialog = std::make_unique<DownloadDialog>(game, QStringList{link}, file_host);
        use_folder(*dialog);
        MessageBoxCatcher catcher;
        dialog->start_download();
        QTRY_VERIFY_WITH_TIMEOUT(dialog->download_info->text().startsWith(u"Downloaded: "), 20'000);
        QElapsedTimer clock;
        clock.start();
        dialog.reset(); // as when the application quits with the batch under way
        // The part is held and would never end by itself, so the destructor has to cut it. Two
        // seconds is the bound on how long quitting may be delayed.
        QVERIFY2(clock.elapsed() < 2000, QByteArray::number(clock.elapsed()).constData());
        // Gives anything still queued by the ended worker a chance to arrive. None of it may open
        // a box for a dialog that no longer exists.
        QCoreApplication::processEvents();
        QCOMPARE(catcher.boxes.size(), 0);
    }
    QVERIFY(!QFileInfo::exists(final_path));
    const QStringList partials = QDir(folder.path()).entryList({QStringLiteral("*.part")}, QDir::Files);
    QCOMPARE(partials.size(), 1);
    // The size is read from disk, as it decides where the next request must begin. At least the
    // 16,384 bytes sent before the pause have to be there.
    const qint64 kept = QFileInfo(folder.filePath(partials[0])).size();
    QVERIFY(kept >= 16384);

    // A later start continues the partial file.
    server.release();
    server.on(QStringLiteral("/files/q1_part1.rar"), Reply::file(body));
    DownloadDialog again(game, {link}, file_host);
    use_folder(again);
    MessageBoxCatcher catcher;
    again.start_download();
    QTRY_COMPARE_WITH_TIMEOUT(catcher.boxes.size(), 1, 20'000);
    QCOMPARE(catcher.boxes[0].title, QStringLiteral("Success"));
    QCOMPARE(read_file(final_path), body);
    // The range has to start at the size found above, so no byte is fetched twice and none is
    // missed.
    QCOMPARE(server.requests(QStringLiteral("/files/q1_part1.rar")).last().header("range"),
             "bytes=" + QByteArray::number(kept) + '-');
}

void TestDownloadDialog::help_box()
{
    // Made with an empty list of links: the help does not depend on there being any parts.
    DownloadDialog dialog(game, {}, file_host);
    MessageBoxCatcher catcher;
    dialog.resume_info_btn->click();
    QCOMPARE(catcher.boxes.size(), 1);
    const CapturedBox &box = catcher.boxes[0];
    QCOMPARE(box.title, QStringLiteral("Parts Download Help"));
    QCOMPARE(box.icon, QMessageBox::Information);
    QCOMPARE(box.text_format, Qt::RichText);
    QCOMPARE(box.buttons, QMessageBox::Ok);
    // Unlike the batch's outcome boxes, this one is opened without the dialog as its parent.
    QVERIFY(!box.had_parent);
    QCOMPARE(box.text,
             QStringLiteral(
                 "<h3>Select Game Parts</h3><p><b>How it works:</b></p><ul>"
                 "<li>\u2705 <b>White files:</b> Required game parts (will be renamed with game name)</li>"
                 "<li>\U0001F7E1 <b>Yellow files:</b> Optional parts (keep original link names)</li>"
                 "<li>\u23F8\uFE0F <b>Select the important parts</b> to download first</li>"
                 "<li>\U0001F504 <b>Then you can download the rest later (if needed)</b></li></ul>"
                 "<p><b>File naming:</b></p><ul>"
                 "<li>Required files: <code>GameName_part.zip</code></li>"
                 "<li>Optional files: <code>original_link_name.zip</code></li></ul>"));
}

// Supplies main() with the application object that widgets need. The moc output is included after
// it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestDownloadDialog)
#include "tst_download_dialog.moc"
