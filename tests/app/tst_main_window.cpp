/*
 * Checks the main window built from fixed settings: its size and texts, the application palette,
 * the about box, the warning for an unusable website address and the switch back to the search
 * page. initTestCase() runs before the tests and prepares the catalogue and the application-wide
 * look that they share. Each test except the palette one builds its own window, so no widget state
 * passes from one to the next. Where a message box is expected, a MessageBoxCatcher is created
 * before the call that opens it, and the checks read what it captured.
 */
#include "app/game_search_app.h"
#include "app/startup.h"
#include "base/settings.h"
#include "message_box_catcher.h"
#include "test_files.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>

// The website address here is hostile on purpose: it must be escaped in the
// about box and refused as an address by the website button.
static const QString hostile_website = QStringLiteral("https://exa mple.example/<b>x</b>&");

// Starts from the defaults and replaces two values that the about box shows. Both contain angle
// brackets, so a missing escape changes the text that the test compares.
static Settings window_settings()
{
    Settings settings = Settings::defaults();
    settings.website_url = hostile_website;
    settings.developer_credit = QStringLiteral("<i>Dev</i>");
    return settings;
}

class TestMainWindow final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(work_dir.isValid());
        QVERIFY(enter_with_catalogue(work_dir.path(), R"([{"name": "hogwarts-legacy"}])"));
        // The palette test builds no window of its own, so the colours must already be in place
        // when this call returns.
        configure_application();
    }

    void window_geometry_and_title()
    {
        GameSearchApp window(window_settings());
        QCOMPARE(window.windowTitle(), QStringLiteral("Vexlo : Game Installer"));
        QCOMPARE(window.geometry(), QRect(250, 200, 1000, 800));
        QCOMPARE(window.minimumSize(), QSize(1000, 800));
        window.show();
        // Qt clamps a resize to the minimum size, so asking for 600 by 400 leaves the window at
        // 1000 by 800.
        window.resize(600, 400);
        QCOMPARE(window.size(), QSize(1000, 800));
        QCOMPARE(window.stacked_widget->count(), 1);
        QCOMPARE(window.stacked_widget->currentWidget(), window.search_page);
        QCOMPARE(window.search_input->placeholderText(),
                 QStringLiteral("Type game name (e.g. cyberpunk, witcher, gta)"));
        QCOMPARE(window.suggestion_list->count(), 0);
        QCOMPARE(window.status_label->textFormat(), Qt::PlainText);
        // The placeholder text is the brightest thing in the empty field: #52525b
        // over the #1a1a1a field with its #27272a border.
        const QImage field = window.search_input->grab().toImage();
        // The loops look for the highest red value in the field. In red the field is 26, the
        // border 39 and the placeholder 82 (0x52); smoothed glyph edges lie between field and
        // text, so they cannot raise the maximum. A result of 39 would mean that no placeholder
        // was drawn.
        int brightest = 0;
        for (int y = 0; y < field.height(); ++y)
            for (int x = 0; x < field.width(); ++x)
                brightest = std::max(brightest, field.pixelColor(x, y).red());
        QCOMPARE(brightest, 0x52);
    }

    void palette_is_the_same_in_every_group()
    {
        const QPalette palette = QApplication::palette();
        // Qt keeps separate colours for active, inactive and disabled widgets. A colour set for
        // one group alone would look right in the focused window and change elsewhere.
        for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            QCOMPARE(palette.color(group, QPalette::Text), QColor(0xe5, 0xe5, 0xe5));
            QCOMPARE(palette.color(group, QPalette::WindowText), QColor(0xe5, 0xe5, 0xe5));
            QCOMPARE(palette.color(group, QPalette::Window), QColor(0x0d, 0x0d, 0x0d));
            QCOMPARE(palette.color(group, QPalette::Button), QColor(0x21, 0x21, 0x21));
            QCOMPARE(palette.color(group, QPalette::BrightText), QColor(0xef, 0x44, 0x44));
            QCOMPARE(palette.color(group, QPalette::HighlightedText), QColor(Qt::white));
        }
    }

    void about_box_is_rich_text_with_escaped_settings()
    {
        GameSearchApp window(window_settings());
        MessageBoxCatcher catcher;
        window.show_about();
        QCOMPARE(catcher.boxes.size(), 1);
        const CapturedBox &box = catcher.boxes[0];
        QCOMPARE(box.title, QStringLiteral("About Vexlo : Game Installer"));
        QCOMPARE(box.icon, QMessageBox::Information);
        QCOMPARE(box.text_format, Qt::RichText);
        QVERIFY(!box.had_parent);
        // Only the angle brackets and the ampersand become entities; the space stays. The marker
        // %1 occurs twice below and arg() replaces both, so the link target and the visible text
        // must carry the same escaped address.
        const QString site = QStringLiteral("https://exa mple.example/&lt;b&gt;x&lt;/b&gt;&amp;");
        QCOMPARE(box.text, QStringLiteral("<h2>Vexlo : Game Installer v2.0</h2>"
                                          "<p>Download your favorite games with style!</p>"
                                          "<p>website: <a href=\"%1\">%1</a></p>"
                                          "<p><b>Developer:</b> &lt;i&gt;Dev&lt;/i&gt;</p>"
                                          "<p><b>Version:</b> 2.0</p>"
                                          "<p>Made with love \u2764\uFE0F</p>")
                               .arg(site));
    }

    void unparsable_website_address_shows_warning()
    {
        GameSearchApp window(window_settings());
        MessageBoxCatcher catcher;
        // The space inside the host name makes the address invalid, so the call must end in a
        // warning.
        window.open_website();
        QCOMPARE(catcher.boxes.size(), 1);
        const CapturedBox &box = catcher.boxes[0];
        QCOMPARE(box.icon, QMessageBox::Warning);
        QCOMPARE(box.title, QStringLiteral("Error"));
        QCOMPARE(box.parent.data(), &window);
        // Plain text lets the address appear unescaped, which is why the check below compares with
        // the raw setting. The reason between the fixed start and end of the message is left
        // unchecked.
        QCOMPARE(box.text_format, Qt::PlainText);
        QVERIFY(box.text.startsWith(u"Failed to open website:\n"));
        QVERIFY(box.text.endsWith(u"\n\nPlease visit: " + hostile_website));
    }

    void show_search_page_only_switches_page()
    {
        GameSearchApp window(window_settings());
        // The stack takes ownership in addWidget(), so the page needs no delete. It lands at index
        // 1, behind the search page.
        auto *other = new QWidget;
        window.stacked_widget->addWidget(other);
        window.stacked_widget->setCurrentWidget(other);
        // The search text and the status line get values of their own, so that a reset by
        // show_search_page() would be noticed.
        window.search_input->setText(QStringLiteral("kept"));
        window.status_label->setText(QStringLiteral("Viewing details for: x"));
        window.show_search_page();
        QCOMPARE(window.stacked_widget->currentIndex(), 0);
        QCOMPARE(window.stacked_widget->count(), 2);
        QCOMPARE(window.search_input->text(), QStringLiteral("kept"));
        QCOMPARE(window.status_label->text(), QStringLiteral("Viewing details for: x"));
    }

private:
    // A member because QTemporaryDir deletes its directory when destroyed, and the tests run after
    // initTestCase() has returned.
    QTemporaryDir work_dir;
};

QTEST_MAIN(TestMainWindow)
#include "tst_main_window.moc"
