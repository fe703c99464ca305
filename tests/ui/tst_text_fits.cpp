#include "app/game_search_app.h"
#include "app/startup.h"
#include "download/download_dialog.h"
#include "gamepage/game_info_page.h"
#include "message_box_catcher.h"
#include "test_files.h"
#include "ui/gaming_button.h"

#include <QApplication>
#include <QFontInfo>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Every button's text against the room its style leaves for it, with the
// font the button really draws with (the family may be a substitute).
void check_buttons_fit(QWidget &window)
{
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const auto buttons = window.findChildren<QPushButton *>();
    QVERIFY(!buttons.isEmpty());
    for (QPushButton *button : buttons) {
        if (!button->isVisibleTo(&window))
            continue;
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        const QRect room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        const int needed = button->fontMetrics().horizontalAdvance(button->text());
        QVERIFY2(needed <= room.width(), qPrintable(QStringLiteral("\"%1\" needs %2 px, has %3 px in %4")
                                                        .arg(button->text())
                                                        .arg(needed)
                                                        .arg(room.width())
                                                        .arg(QFontInfo(button->font()).family())));
    }
}

} // namespace

class TestTextFits final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(work_dir.isValid());
        QVERIFY(enter_with_catalogue(work_dir.path(), R"([{"name": "hogwarts-legacy"}])"));
        configure_application();
    }

    void search_page()
    {
        MessageBoxCatcher catcher;
        GameSearchApp window(Settings::defaults());
        check_buttons_fit(window);
    }

    void game_page()
    {
        GameInfoPage page(QStringLiteral("Hogwarts Legacy"), QStringLiteral("http://127.0.0.1:1/x"),
                          Settings::defaults());
        page.resize(1000, 800);
        check_buttons_fit(page);
    }

    void download_dialog()
    {
        DownloadDialog dialog(QStringLiteral("Hogwarts Legacy"),
                              {QStringLiteral("https://files.test/a/k1_part1.rar")},
                              QStringLiteral("files.test"));
        check_buttons_fit(dialog);
        dialog.stop_btn->show();
        check_buttons_fit(dialog);
    }

private:
    QTemporaryDir work_dir;
};

QTEST_MAIN(TestTextFits)
#include "tst_text_fits.moc"
