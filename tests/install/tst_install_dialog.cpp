/*
 * Drives the install button of a download dialog from the outside: archives are put where the
 * dialog's plan expects its parts, the button is clicked, and the message boxes and the folder are
 * examined afterwards. The usual path is make_dialog(), an InstallControl on that dialog,
 * write_parts(), then a check of the parts through wait_for_check() or the batch_ended signal,
 * because the button starts out disabled. A MessageBoxCatcher made before the click records the
 * boxes and answers the questions. init() gives each test and data row a new folder, on which
 * target() and the dialog both build.
 */
#include "archive_fixtures.h"
#include "download/download_dialog.h"
#include "install/folder_tree.h"
#include "install/install_control.h"
#include "install/install_plan.h"
#include "message_box_catcher.h"
#include "test_files.h"
#include "ui/gaming_button.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>

namespace {

const QString game = QStringLiteral("Starward Drift");
// The names make the first two links the required parts of one set and the third an optional part,
// which write_parts() verifies before it writes.
const QStringList links{
    QStringLiteral("https://127.0.0.1/f/a1/Starward_Drift.part1.rar"),
    QStringLiteral("https://127.0.0.1/f/a2/Starward_Drift.part2.rar"),
    QStringLiteral("https://127.0.0.1/f/a3/Starward_Drift_bonus_soundtrack.rar"),
};

} // namespace

class TestInstallDialog final : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void button_follows_the_parts_data();
    void button_follows_the_parts();
    void installs_and_reports_once();
    void replace_is_asked_and_no_changes_nothing();
    void a_broken_set_shows_its_reason_and_keeps_the_old_game();
    void stop_asks_and_keeps_nothing();
    void help_says_how_installing_works();

private:
    // Writes a stored RAR5 set of the sample game as the dialog's two
    // required parts, and the optional part as a set of its own.
    void write_parts(const DownloadDialog &dialog, QList<RarEntry> entries = rar_entries(sample_game_files()),
                     std::uint64_t volume_size = 250'000);
    std::unique_ptr<DownloadDialog> make_dialog();
    QString target() const { return install_target(folder->path(), game); }
    static bool wait_for_check(InstallControl &control)
    {
        // The spy is in place before the check starts, and wait() counts only signals that arrive
        // while it runs, so parts_checked has to come from the event loop. True means that the
        // check ended, not that the parts were good.
        QSignalSpy checked(&control, &InstallControl::parts_checked);
        control.check_parts();
        return checked.wait(20'000);
    }

    std::unique_ptr<QTemporaryDir> folder;
    // Final paths of the two required parts in volume order, filled anew by write_parts().
    QStringList required_paths;
};

void TestInstallDialog::init()
{
    // Replacing the pointer also deletes the folder of the test before.
    folder = std::make_unique<QTemporaryDir>();
    QVERIFY(folder->isValid());
}

void TestInstallDialog::cleanup()
{
    // Runs after each test, failed or not, and needs folder to be still there, because target()
    // builds on its path.
    remove_tree(AT_FDCWD, QFile::encodeName(target()));
}

std::unique_ptr<DownloadDialog> TestInstallDialog::make_dialog()
{
    auto dialog = std::make_unique<DownloadDialog>(game, links, QStringLiteral("127.0.0.1"));
    // Has to be the folder target() uses, or the tests would look for the game in the wrong place.
    dialog->download_folder = folder->path();
    return dialog;
}

void TestInstallDialog::write_parts(const DownloadDialog &dialog, QList<RarEntry> entries,
                                    std::uint64_t volume_size)
{
    QList<bool> ticked;
    // The paths are taken from the plan, so the files land just where the dialog looks for them.
    // The ticked list is needed for the call and not used here.
    const PartPlan plan = dialog.plan_all_parts(&ticked);
    QCOMPARE(plan.size(), 3);
    QVERIFY(!plan.at(0).is_optional && !plan.at(1).is_optional && plan.at(2).is_optional);
    const RarSet set(entries, {RarFormat::rar5, volume_size, false, false});
    // Volume i goes to plan entry i, so the set must come to exactly two volumes. A caller with
    // larger entries has to pass a matching volume size, as stop_asks_and_keeps_nothing() does.
    QCOMPARE(set.volume_count(), 2);
    required_paths.clear();
    for (qsizetype i = 0; i < 2; ++i) {
        QVERIFY(write_file(plan.at(i).final_path, set.volume_bytes(i)));
        required_paths.append(plan.at(i).final_path);
    }
    const RarSet bonus({rar_file("Game/music/theme.ogg", "la la la")}, {RarFormat::rar5, 0, false, false});
    QVERIFY(write_file(plan.at(2).final_path, bonus.volume_bytes(0)));
}

void TestInstallDialog::button_follows_the_parts_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("enabled");
    // An empty change leaves the parts as write_parts() wrote them.
    QTest::addRow("every part complete") << "" << true;
    QTest::addRow("the optional part missing") << "remove optional" << true;
    QTest::addRow("a required part missing") << "remove part 2" << false;
    QTest::addRow("a required part still partial") << "partial part 1" << false;
    QTest::addRow("the parts are no archives") << "text parts" << false;
}

void TestInstallDialog::button_follows_the_parts()
{
    QFETCH(QString, change);
    QFETCH(bool, enabled);

    auto dialog = make_dialog();
    auto *control = new InstallControl(dialog.get());
    QVERIFY(!control->install_btn->isEnabled());
    write_parts(*dialog);
    QList<bool> ticked;
    const PartPlan plan = dialog->plan_all_parts(&ticked);
    if (change == u"remove optional") {
        QVERIFY(QFile::remove(plan.at(2).final_path));
    } else if (change == u"remove part 2") {
        QVERIFY(QFile::remove(plan.at(1).final_path));
    } else if (change == u"partial part 1") {
        // The complete file stays in place, so it is the partial one beside it that has to keep
        // the button disabled.
        QVERIFY(write_file(plan.at(0).partial_path, "half"));
    } else if (change == u"text parts") {
        // Both files exist under the right names, so only their contents can be what disables the
        // button.
        QVERIFY(write_file(plan.at(0).final_path, "not an archive"));
        QVERIFY(write_file(plan.at(1).final_path, "nor this"));
    }
    QVERIFY(wait_for_check(*control));
    QCOMPARE(control->install_btn->isEnabled(), enabled);
    QCOMPARE(control->install_btn->accessibleName(), QStringLiteral("Install Game"));
    QCOMPARE(control->install_btn->toolTip(), u"Installs the game into " + target());
    QVERIFY(!control->delete_archives_box->isChecked());
}

void TestInstallDialog::installs_and_reports_once()
{
    auto dialog = make_dialog();
    auto *control = new InstallControl(dialog.get());
    write_parts(*dialog);
    dialog->show();
    // A widget has keyboard focus only in the active window, so the hasFocus() checks below depend
    // on this.
    QApplication::setActiveWindow(dialog.get());
    // A batch that completes the set hands the keyboard to the button.
    QSignalSpy checked(control, &InstallControl::parts_checked);
    // The control checks the parts on this signal by itself, so check_parts() is not called here.
    emit dialog->batch_ended();
    QVERIFY(checked.wait(20'000));
    QVERIFY(control->install_btn->isEnabled());
    QTRY_VERIFY(control->install_btn->hasFocus());
    // The check box is reached between the list's buttons and the row.
    QTest::keyClick(control->install_btn, Qt::Key_Backtab);
    QTest::keyClick(dialog->download_btn, Qt::Key_Backtab);
    QVERIFY(control->delete_archives_box->hasFocus());
    QTest::keyClick(control->delete_archives_box, Qt::Key_Tab);
    QTest::keyClick(dialog->download_btn, Qt::Key_Tab);
    QVERIFY(control->install_btn->hasFocus());

    control->delete_archives_box->setChecked(true);
    // Ticking the third link brings the bonus archive into the install, which theme.ogg shows
    // below, and the delete box then has to remove all three archives.
    dialog->link_checkboxes.at(2).first->setChecked(true);
    MessageBoxCatcher catcher;
    control->install_btn->click();
    // Looked at straight after the click with no waiting, so the switch to the running state has
    // to happen within it.
    QVERIFY(!control->install_btn->isEnabled());
    QVERIFY(dialog->stop_btn->isVisible());
    // Stop takes the focus from the button that started the run.
    QVERIFY(dialog->stop_btn->hasFocus());
    QTRY_COMPARE_WITH_TIMEOUT(catcher.boxes.size(), 1, 30'000);
    QCOMPARE(catcher.boxes.at(0).title, QStringLiteral("Success"));
    // The count and size come from the fixtures, so a change to the sample files can mean new
    // figures here.
    QCOMPARE(catcher.boxes.at(0).text, u"Installed " + game + u" into " + target() + u": 5 files, 439.5 KB.");
    QCOMPARE(read_file(target() + u"/Game/music/theme.ogg"), QByteArray("la la la"));
    QList<bool> ticked;
    for (const PlannedPart &part : dialog->plan_all_parts(&ticked))
        QVERIFY(!QFileInfo::exists(part.final_path));
    QVERIFY(dialog->stop_btn->isHidden());
    QVERIFY(!dialog->download_btn->isHidden());
    // Gives a second report time to appear before the boxes are counted again.
    QTest::qWait(200);
    QCOMPARE(catcher.boxes.size(), 1);
}

void TestInstallDialog::replace_is_asked_and_no_changes_nothing()
{
    auto dialog = make_dialog();
    auto *control = new InstallControl(dialog.get());
    write_parts(*dialog);
    QVERIFY(QDir().mkpath(target()));
    QVERIFY(write_file(target() + u"/saves.dat", "old"));
    QVERIFY(wait_for_check(*control));

    MessageBoxCatcher catcher;
    catcher.answer_next_with(QMessageBox::No);
    control->install_btn->click();
    QTRY_COMPARE(catcher.boxes.size(), 1);
    QCOMPARE(catcher.boxes.at(0).title, QStringLiteral("Replace Existing Game"));
    QCOMPARE(catcher.boxes.at(0).text, target() + u" already exists. Replace it?");
    QVERIFY(!control->install_running());
    QCOMPARE(QDir(target()).entryList(QDir::Files), QStringList{"saves.dat"});

    catcher.answer_next_with(QMessageBox::Yes);
    control->install_btn->click();
    // Box 0 is the question answered with No, box 1 the same question answered with Yes, and box 2
    // the report.
    QTRY_COMPARE_WITH_TIMEOUT(catcher.boxes.size(), 3, 30'000);
    QCOMPARE(catcher.boxes.at(2).title, QStringLiteral("Success"));
    // The old file is gone, so the new game took the folder's place and was not merged into it.
    QVERIFY(!QFileInfo::exists(target() + u"/saves.dat"));
    QVERIFY(QFileInfo::exists(target() + u"/Game/game.bin"));
    // The archives stay unless asked.
    for (const QString &path : std::as_const(required_paths))
        QVERIFY(QFileInfo::exists(path));
}

void TestInstallDialog::a_broken_set_shows_its_reason_and_keeps_the_old_game()
{
    auto dialog = make_dialog();
    auto *control = new InstallControl(dialog.get());
    write_parts(*dialog);
    // The damage is in an entry's data and not in a header, so the button can still be clicked and
    // the error comes only during the install.
    QVERIFY(flip_byte(required_paths.at(1), 1000));
    QVERIFY(QDir().mkpath(target()));
    QVERIFY(write_file(target() + u"/saves.dat", "old"));
    QVERIFY(wait_for_check(*control));

    MessageBoxCatcher catcher;
    catcher.answer_next_with(QMessageBox::Yes);
    control->install_btn->click();
    QTRY_COMPARE_WITH_TIMEOUT(catcher.boxes.size(), 2, 30'000);
    QCOMPARE(catcher.boxes.at(1).title, QStringLiteral("Error"));
    QVERIFY2(catcher.boxes.at(1).text.startsWith(u"Install error: the archive is damaged in Game/"),
             qPrintable(catcher.boxes.at(1).text));
    QCOMPARE(catcher.boxes.at(1).icon, QMessageBox::Critical);
    QCOMPARE(read_file(target() + u"/saves.dat"), QByteArray("old"));
    // Lists folders as well as files, so a half unpacked game left in the target would fail here.
    QCOMPARE(QDir(target()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"saves.dat"});
}

void TestInstallDialog::stop_asks_and_keeps_nothing()
{
    auto dialog = make_dialog();
    auto *control = new InstallControl(dialog.get());
    QList<FixtureFile> files = sample_game_files();
    files.append({"Game/big.pak", pattern(48 << 20, 5)});
    // The extra file is 48 MiB and a volume 25 MiB: too much for one volume, while two hold 50 MiB
    // and leave room for the sample files. Its size also gives the install enough work to be still
    // running when stop is clicked.
    write_parts(*dialog, rar_entries(files), 25 << 20);
    QVERIFY(wait_for_check(*control));

    MessageBoxCatcher catcher;
    catcher.answer_next_with(QMessageBox::Yes);
    control->install_btn->click();
    dialog->stop_btn->click();
    // The target does not exist yet, so no question about replacing it comes first.
    QTRY_COMPARE(catcher.boxes.size(), 1);
    QCOMPARE(catcher.boxes.at(0).title, QStringLiteral("Stop Install"));
    QCOMPARE(catcher.boxes.at(0).text,
             QStringLiteral("Stop installing? Nothing of the unfinished install is kept."));
    // The install ends some time after the Yes, so the test waits for that before it looks at what
    // is left.
    QTRY_VERIFY_WITH_TIMEOUT(!control->install_running(), 20'000);
    QCOMPARE(dialog->status_label->text(), QStringLiteral("Install stopped by user"));
    QCOMPARE(catcher.boxes.size(), 1);
    QVERIFY(!QFileInfo::exists(target()));
    // Hidden entries are listed too, so a leftover work folder with .installing in its name would
    // be found.
    QCOMPARE(QDir(folder->path())
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                 .filter(u".installing"),
             QStringList());
}

void TestInstallDialog::help_says_how_installing_works()
{
    auto dialog = make_dialog();
    new InstallControl(dialog.get());
    MessageBoxCatcher catcher;
    dialog->resume_info_btn->click();
    QTRY_COMPARE(catcher.boxes.size(), 1);
    // Only one phrase is matched, so the rest of the help can change without touching this test.
    QVERIFY(catcher.boxes.at(0).text.contains(u"Install Game checks that every required part is complete"));
}

// The dialog is made of widgets, which need the QApplication that this macro creates.
QTEST_MAIN(TestInstallDialog)
#include "tst_install_dialog.moc"
