/*
 * Ties the install button of a download dialog to the state of its parts and runs the install on a
 * thread. Each check looks at the disk on a short-lived thread and brings its result back to the
 * GUI thread, where it decides whether the button is enabled. A click collects the request, starts
 * the worker and announces it to the dialog as an external task; progress and outcome return as
 * signals. When the worker's thread has ended, a new check sets the button again. The flags here
 * are touched on the GUI thread alone.
 */
#include "install/install_control.h"

#include "download/dialog_texts.h"
#include "download/download_dialog.h"
#include "download/part_naming.h"
#include "install/install_thread.h"
#include "ui/colors.h"
#include "ui/gaming_button.h"
#include "ui/message_box.h"
#include "ui/style.h"

#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QStringBuilder>
#include <QThread>

#include <memory>

namespace {

constexpr int shutdown_wait_ms = 10'000;
constexpr qint64 bytes_per_mb = 1'048'576;

QString megabytes(qint64 bytes)
{
    return format_one_decimal(double(bytes) / double(bytes_per_mb));
}

// 1,572,864 bytes are 1.5 MB. A total of zero or less means it is not known, and the line then
// shows only what has been unpacked.
QString unpacked_line(qint64 unpacked, qint64 total)
{
    if (total <= 0)
        return u"Unpacked: " % megabytes(unpacked) % u" MB";
    return u"Unpacked: " % megabytes(unpacked) % u" MB / " % megabytes(total) % u" MB";
}

} // namespace

InstallControl::InstallControl(DownloadDialog *dialog)
    : QObject(dialog)
    , dialog(dialog)
{
    install_btn = new GamingButton(QStringLiteral("Install Game"), QStringLiteral("primary"));
    install_btn->setAccessibleName(install_btn->text());
    install_btn->setEnabled(false);
    connect(install_btn, &QPushButton::clicked, this, &InstallControl::start_install);
    dialog->add_action_button(install_btn);

    delete_archives_box = new QCheckBox(QStringLiteral("Delete the archives after installing"));
    delete_archives_box->setChecked(false);
    delete_archives_box->setStyleSheet(check_box_sheet(colors::on_accent, colors::muted_text));
    dialog->add_option_widget(delete_archives_box);

    dialog->add_help_text(QStringLiteral(
        "Install Game checks that every required part is complete and whole, then unpacks it into a folder "
        "named after the game inside the download folder, followed by each ticked optional part. "
        "An install that fails or is stopped leaves the game folder as it was, and the archives stay unless "
        "you tick \"Delete the archives after installing\"."));

    connect(dialog, &DownloadDialog::batch_started, this, &InstallControl::update_button);
    // Only the end of a batch asks for the focus; a change of folder must not take it from what
    // the user is doing.
    connect(dialog, &DownloadDialog::batch_ended, this, [this] { check_parts(true); });
    connect(dialog, &DownloadDialog::folder_changed, this, [this] { check_parts(); });
    check_parts();
}

InstallControl::~InstallControl()
{
    // The worker's signals are cut off first, so that none reaches an object being destroyed. The
    // wait blocks the calling thread for at most shutdown_wait_ms.
    if (install_thread) {
        disconnect(install_thread, nullptr, this, nullptr);
        install_thread->shutdown();
        // A thread that cannot end in time is left to its own deleteLater.
        if (install_thread->wait(QDeadlineTimer(shutdown_wait_ms)))
            delete install_thread.data();
    }
}

QString InstallControl::target() const
{
    return install_target(dialog->download_folder, dialog->game_name);
}

InstallParts InstallControl::current_parts() const
{
    QList<bool> ticked;
    // ticked is filled alongside the plan and read by the same index, so it must hold one flag for
    // each planned part.
    const PartPlan plan = dialog->plan_all_parts(&ticked);
    InstallParts parts;
    for (qsizetype i = 0; i < plan.size(); ++i) {
        const PlannedPart &planned = plan.at(i);
        parts.append({i + 1, planned.is_optional, ticked.at(i), planned.file_name, planned.final_path,
                      planned.partial_path});
    }
    return parts;
}

void InstallControl::check_parts(bool focus_when_ready)
{
    // Numbers this look. If looks 4 and 5 overlap, the result of 4 is dropped whichever ends
    // first, and parts_checked is emitted for 5 alone.
    const int generation = ++check_generation;
    update_button();
    const InstallParts parts = current_parts();
    const QString target_path = target();
    // Shared by the two lambdas: the look's thread writes it, and the GUI thread reads it only
    // after finished, so it needs no lock. Parts and target are copied in, which keeps the look's
    // thread away from the dialog.
    auto state = std::make_shared<PartsState>();
    // The look reads the disk, so it runs on a thread of its own; the
    // thread object goes only once its thread has ended.
    QThread *look = QThread::create([parts, target_path, state] {
        state->ready = required_parts_problem(parts).isEmpty();
        // Hidden and system items count as content too, so a folder holding only those still leads
        // to the question about replacing it.
        state->target_filled =
            !QDir(target_path)
                 .isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot) &&
            QFileInfo::exists(target_path);
    });
    // With this as context the call is queued to the GUI thread, and is dropped if the control has
    // gone by then. The thread object's own deletion does not depend on the control.
    connect(look, &QThread::finished, this, [this, generation, state, focus_when_ready] {
        parts_looked_at(generation, *state, focus_when_ready);
    });
    connect(look, &QThread::finished, look, &QObject::deleteLater);
    look->start();
}

void InstallControl::parts_looked_at(int generation, PartsState state, bool focus_when_ready)
{
    if (generation != check_generation)
        return;
    parts_state = state;
    update_button();
    if (focus_when_ready && install_btn->isEnabled())
        install_btn->setFocus(Qt::OtherFocusReason);
    emit parts_checked(state.ready);
}

void InstallControl::update_button()
{
    // All four conditions must hold, so this has to run again whenever one of them may have
    // changed.
    install_btn->setEnabled(parts_state.ready && !dialog->batch_running() && !install_running() &&
                            !dialog->external_task_running());
    install_btn->setToolTip(u"Installs the game into " % target());
}

void InstallControl::start_install()
{
    // This method is public and can be called without a click, so the button's state is brought up
    // to date and used as the gate for both ways in.
    update_button();
    if (!install_btn->isEnabled())
        return;
    const QString target_path = target();
    bool replace = false;
    if (parts_state.target_filled) {
        const auto answer = show_message_box(
            dialog, QMessageBox::Question, QStringLiteral("Replace Existing Game"),
            target_path % u" already exists. Replace it?", QMessageBox::Yes | QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return;
        replace = true;
    }
    // The parts are collected anew here, so the request carries the ticks as they stand now and
    // not as they were at the last look.
    InstallRequest request{dialog->game_name, dialog->download_folder, current_parts(), replace,
                           delete_archives_box->isChecked()};
    auto *worker = new InstallThread(std::move(request));
    install_thread = worker;
    stopped_by_user = false;
    // Stays set past the outcome signal until the thread has ended, which keeps a second install
    // from starting while the first winds up.
    installing = true;
    connect(worker, &InstallThread::progress, this, &InstallControl::update_progress);
    // Two different signals share the name: InstallThread's own finished carries the outcome,
    // QThread's says that the thread has ended.
    connect(worker, &InstallThread::finished, this, &InstallControl::install_finished);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    // Queued behind the outcome: the button comes back once the thread is gone.
    connect(worker, &QThread::finished, this, [this] {
        // Cleared before the check, because check_parts updates the button at once. The new look
        // is needed since the install may have filled the target or removed the archives.
        installing = false;
        check_parts();
    });
    dialog->begin_external_task(QStringLiteral("Checking the archives..."),
                                u"Installing " % dialog->game_name, [this] { return ask_to_stop(); });
    update_button();
    worker->start();
}

bool InstallControl::ask_to_stop()
{
    // With no worker left, or a stop already requested, there is nothing to ask, so the user sees
    // no second box.
    if (!install_thread || stopped_by_user)
        return true;
    const auto answer =
        show_message_box(dialog, QMessageBox::Question, QStringLiteral("Stop Install"),
                         QStringLiteral("Stop installing? Nothing of the unfinished install is kept."),
                         QMessageBox::Yes | QMessageBox::No);
    // The install can end while the box is open, which leaves install_thread null. A Yes still
    // returns true then, but there is nothing to stop.
    if (answer != QMessageBox::Yes || !install_thread)
        return answer == QMessageBox::Yes;
    // Set before the stop, so that progress already queued cannot overwrite the "Stopping the
    // install..." line.
    stopped_by_user = true;
    install_thread->stop_now();
    dialog->show_external_progress(QStringLiteral("Stopping the install..."), 0, QString());
    return true;
}

void InstallControl::update_progress(const QString &message, int percent, qint64 unpacked, qint64 total)
{
    if (stopped_by_user)
        return;
    dialog->show_external_progress(
        message, percent, unpacked > 0 ? unpacked_line(unpacked, total) : QString(), unpacked, total);
}

void InstallControl::install_finished(bool success, const QString &message)
{
    // Both conditions count: an install that succeeded before the stop took effect is reported as
    // complete.
    if (stopped_by_user && !success) {
        dialog->end_external_task(QStringLiteral("Install stopped by user"),
                                  QStringLiteral("Install stopped"),
                                  QStringLiteral("Install stopped by user"), false);
        return;
    }
    dialog->end_external_task(success ? QStringLiteral("Install complete") : QStringLiteral("Install failed"),
                              success ? QString(u"Installed " % dialog->game_name)
                                      : QString(u"Install of " % dialog->game_name % u" failed"),
                              message, success);
    // The task is ended before the box opens, so the dialog already shows the outcome behind it.
    if (success)
        show_message_box(dialog, QMessageBox::Information, QStringLiteral("Success"), message);
    else
        show_message_box(dialog, QMessageBox::Critical, QStringLiteral("Error"), message);
}
