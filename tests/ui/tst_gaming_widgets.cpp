/*
 * Checks the colours that the button and the progress bar really paint, by grabbing widgets into
 * images and reading single pixels. Each row of button_looks_data pairs a type and a state with a
 * face and a text colour; button_looks builds the button, render puts it into that state, and face
 * and has_pixel_of inspect the image. The remaining tests cover a type changed after construction,
 * a taller button, the focus ring and the progress bar.
 */
#include "app/startup.h"
#include "ui/gaming_button.h"
#include "ui/gaming_progress_bar.h"

#include <QHBoxLayout>
#include <QImage>
#include <QTest>

namespace {

// Renders the button in a given state and returns its image.
QImage render(GamingButton &button, bool enabled, bool hovered, bool pressed)
{
    button.resize(200, 42);
    button.setEnabled(enabled);
    button.setDown(pressed);
    // Hover needs a window on screen and real mouse moves, while the enabled and pressed states
    // are set directly and grab() also paints a widget that was never shown.
    if (hovered) {
        button.show();
        // When the window or the hover never arrives, the null image returned makes pixelColor
        // give an invalid colour, so the caller's comparison fails.
        if (!QTest::qWaitForWindowExposed(&button))
            return {};
        QTest::mouseMove(&button, QPoint(-100, -100)); // leave first: the cursor may already be there
        QTest::mouseMove(&button, QPoint(20, 20));
        if (!QTest::qWaitFor([&button] { return button.underMouse(); }))
            return {};
    }
    return button.grab().toImage();
}

// The face colour, sampled beside the centred label and inside the border.
QColor face(const QImage &image)
{
    // For the 200 by 42 button from render this is the pixel at (8, 21).
    return image.pixelColor(8, image.height() / 2);
}

// The match is exact: antialiased glyph edges are blends of text and face, so at least one pixel
// must be fully covered by the text colour.
bool has_pixel_of(const QImage &image, QColor colour)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) == colour)
                return true;
    return false;
}

} // namespace

class TestGamingWidgets final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { configure_application(); }

    void button_looks_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("hovered");
        QTest::addColumn<bool>("pressed");
        QTest::addColumn<QColor>("background");
        QTest::addColumn<QColor>("text");

        const QColor accent(0x3b, 0x82, 0xf6), trough(0x27, 0x27, 0x2a), edge(0x3f, 0x3f, 0x46),
            pressed_face(0x52, 0x52, 0x5b), white(0xff, 0xff, 0xff), main_text(0xe5, 0xe5, 0xe5),
            muted(0x71, 0x71, 0x7a), danger(0xf8, 0x71, 0x71), danger_hover(0xfc, 0xa5, 0xa5);

        // The null type makes button_looks call the constructor without a type, so this row pins
        // the default look.
        QTest::addRow("label alone is primary") << QString() << true << false << false << accent << white;
        QTest::addRow("primary hover")
            << "primary" << true << true << false << QColor(0x25, 0x63, 0xeb) << white;
        QTest::addRow("primary pressed")
            << "primary" << true << true << true << QColor(0x1d, 0x4e, 0xd8) << white;
        QTest::addRow("primary disabled") << "primary" << false << false << false << trough << muted;
        QTest::addRow("danger") << "danger" << true << false << false << trough << danger;
        QTest::addRow("danger hover") << "danger" << true << true << false << edge << danger_hover;
        // Both states hold at once here: the face takes the pressed colour while the text stays in
        // the hover colour.
        QTest::addRow("danger pressed keeps hover text")
            << "danger" << true << true << true << pressed_face << danger_hover;
        // Of the three types only primary changes when disabled; the danger and secondary rows
        // expect the same colours as when enabled.
        QTest::addRow("danger disabled keeps its look")
            << "danger" << false << false << false << trough << danger;
        QTest::addRow("secondary") << "secondary" << true << false << false << trough << main_text;
        QTest::addRow("secondary disabled keeps its look")
            << "secondary" << false << false << false << trough << main_text;
        // Types match by exact letter case, and one that does not match gets the secondary
        // colours, not the primary default.
        QTest::addRow("letter case differs") << "Primary" << true << false << false << trough << main_text;
        QTest::addRow("DANGER is secondary") << "DANGER" << true << false << false << trough << main_text;
        QTest::addRow("empty type") << "" << true << false << false << trough << main_text;
    }

    void button_looks()
    {
        QFETCH(QString, type);
        QFETCH(bool, enabled);
        QFETCH(bool, hovered);
        QFETCH(bool, pressed);
        QFETCH(QColor, background);
        QFETCH(QColor, text);

        // Both branches are temporaries of the same type, so the button is built in place; a
        // QWidget cannot be copied.
        GamingButton button = type.isNull() ? GamingButton(QStringLiteral("Go Now"))
                                            : GamingButton(QStringLiteral("Go Now"), type);
        QCOMPARE(button.minimumHeight(), 42);
        QCOMPARE(button.font().family(), QStringLiteral("Segoe UI"));
        QCOMPARE(button.font().pointSize(), 11);
        QCOMPARE(button.font().weight(), QFont::Medium);
        const QImage image = render(button, enabled, hovered, pressed);
        QCOMPARE(face(image), background);
        QVERIFY2(has_pixel_of(image, text), qPrintable(text.name()));
    }

    void changing_type_and_apply_style_switches_look()
    {
        GamingButton button(QStringLiteral("Stop"), QStringLiteral("secondary"));
        button.button_type = QStringLiteral("primary");
        // The accent expected below is the primary face; a secondary button at rest would show the
        // trough colour.
        button.apply_style();
        QCOMPARE(face(render(button, true, false, false)), QColor(0x3b, 0x82, 0xf6));
    }

    void taller_button_keeps_its_look()
    {
        GamingButton button(QStringLiteral("Download Game"));
        button.setMinimumHeight(44);
        button.resize(200, 44);
        QCOMPARE(face(button.grab().toImage()), QColor(0x3b, 0x82, 0xf6));
    }

    void focus_ring_shows_only_after_keyboard_navigation()
    {
        // The window on the stack becomes the parent of both buttons through its layout and
        // deletes them, so they need no delete.
        QWidget window;
        auto *layout = new QHBoxLayout(&window);
        auto *primary = new GamingButton(QStringLiteral("Download Game"));
        auto *secondary = new GamingButton(QStringLiteral("Help"), QStringLiteral("secondary"));
        layout->addWidget(primary);
        layout->addWidget(secondary);
        window.show();
        window.activateWindow();
        // Focus is only reported in an active window, so without this wait the hasFocus() checks
        // could fail.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        // Sampled inside the ring's stroke, on the left edge.
        const auto edge = [](GamingButton *button) {
            const QImage image = button->grab().toImage();
            return image.pixelColor(1, image.height() / 2);
        };

        // The click gives focus without a ring, so the edge must not yet have primary's white ring
        // colour.
        QTest::mouseClick(primary, Qt::LeftButton);
        QVERIFY(primary->hasFocus());
        QVERIFY(edge(primary) != QColor(Qt::white));

        // Tab moves focus on to secondary, where the ring is accent blue; Backtab returns it to
        // primary, whose face is that same blue and whose ring is white.
        QTest::keyClick(&window, Qt::Key_Tab);
        QVERIFY(secondary->hasFocus());
        QCOMPARE(edge(secondary), QColor(0x3b, 0x82, 0xf6));
        QTest::keyClick(&window, Qt::Key_Backtab);
        QCOMPARE(edge(primary), QColor(Qt::white));
    }

    void progress_bar_trough_and_chunk()
    {
        GamingProgressBar bar;
        QCOMPARE(bar.minimumHeight(), 8);
        bar.setRange(0, 100);
        bar.setValue(50);
        bar.setTextVisible(false);
        bar.resize(200, 16);
        const QImage image = bar.grab().toImage();
        // Value 50 of 100 fills the left 100 of 200 pixels, so x = 50 lies in the chunk and x =
        // 150 in the trough; y = 8 is half the height.
        QCOMPARE(image.pixelColor(50, 8), QColor(0x3b, 0x82, 0xf6));
        QCOMPARE(image.pixelColor(150, 8), QColor(0x27, 0x27, 0x2a));
    }
};

QTEST_MAIN(TestGamingWidgets)
#include "tst_gaming_widgets.moc"
