/*
 * Runs a batch of downloads for one game, or a task lent to the dialog, behind one row of buttons.
 * start_download() checks the ticks, folder and file names, puts Stop in place of Start Download
 * and hands the plan to a worker thread, whose reports return through update_progress(). A batch
 * ends in download_finished() or a confirmed stop_download(), and both call reset_ui(). Start
 * Download comes back only once on_worker_thread_ended() has set worker_ended. An external task
 * shares Stop, the run panel and desktop_run; external_stop being set is what marks it.
 */
#include "download/download_dialog.h"

#include "desktop/desktop_run.h"
#include "download/dialog_texts.h"
#include "download/download_thread.h"
#include "download/folder_line.h"
#include "download/run_panel.h"
#include "ui/colors.h"
#include "ui/gaming_button.h"
#include "ui/keyboard.h"
#include "ui/message_box.h"
#include "ui/style.h"

#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QStringBuilder>
#include <QVBoxLayout>

#include <optional>

namespace {

// The wait after a confirmed stop; the GUI thread blocks for it.
constexpr int stop_wait_ms = 3000;
// A shut-down worker ends its request within about a second.
constexpr int shutdown_wait_ms = 10'000;

QString header_sheet()
{
    return u"color: " % colors::text % u"; margin: 16px 0; padding: 12px; background-color: " %
           colors::field % u"; border-radius: 6px; border: 1px solid " % colors::border % u";";
}

QString dialog_sheet()
{
    return u"QDialog { background-color: " % colors::window_background % u"; color: " % colors::text %
           u"; } " % group_box_rules(6, 10, 12, 6) % u" QScrollArea { background-color: " % colors::field %
           u"; border: 1px solid " % colors::border % u"; border-radius: 6px; }";
}

// "[*]" in a window title is the modified-mark placeholder; doubled it shows as written.
QString literal_window_title(QString text)
{
    return text.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
}

QLabel *header_label(const QString &game_name)
{
    auto *header = new QLabel(u"Game: " % game_name);
    // Keeps a game name that contains markup characters from being read as rich text.
    header->setTextFormat(Qt::PlainText);
    header->setFont(segoe_ui(18, QFont::Medium));
    header->setAlignment(Qt::AlignCenter);
    header->setStyleSheet(header_sheet());
    return header;
}

const QString help_text =
    QStringLiteral("<h3>Select Game Parts</h3>"
                   "<p><b>How it works:</b></p>"
                   "<ul>"
                   "<li>\u2705 <b>White files:</b> Required game parts (will be renamed with game name)</li>"
                   "<li>\U0001F7E1 <b>Yellow files:</b> Optional parts (keep original link names)</li>"
                   "<li>\u23F8\uFE0F <b>Select the important parts</b> to download first</li>"
                   "<li>\U0001F504 <b>Then you can download the rest later (if needed)</b></li>"
                   "</ul>"
                   "<p><b>File naming:</b></p>"
                   "<ul>"
                   "<li>Required files: <code>GameName_part.zip</code></li>"
                   "<li>Optional files: <code>original_link_name.zip</code></li>"
                   "</ul>");

} // namespace

DownloadDialog::DownloadDialog(const QString &game_name, const QStringList &links,
                               const QString &file_host_domain, QWidget *parent)
    : QDialog(parent)
    , game_name(game_name)
    , links(links)
    , file_host_domain(file_host_domain)
{
    setWindowTitle(literal_window_title(u"Vexlo : Download Manager - " % game_name));
    setGeometry(400, 300, 900, 700);
    // Must be set before setup_ui(), which passes it to the folder line. Nothing checks the folder
    // until a start.
    download_folder = QDir::homePath() % u"/Downloads";
    // The dialog's sheet first: set afterwards it would restyle every part's box.
    setStyleSheet(dialog_sheet());
    setup_ui();
}

DownloadDialog::~DownloadDialog()
{
    for (const QPointer<DownloadThread> &worker : std::as_const(started_workers)) {
        // The pointer is null once the worker's deleteLater has run.
        if (!worker)
            continue;
        // Cut first, so that nothing the worker signals while it shuts down calls into a dialog
        // that is being destroyed.
        disconnect(worker, nullptr, this, nullptr);
        worker->shutdown();
        // A worker that cannot end in time is left to its own deleteLater.
        if (worker->wait(QDeadlineTimer(shutdown_wait_ms)))
            delete worker.data();
    }
}

void DownloadDialog::setup_ui()
{
    main_layout = new QVBoxLayout(this);
    main_layout->addWidget(header_label(game_name));

    folder_line = new FolderLine(download_folder);
    folder_label = folder_line->folder_label;
    connect(folder_line->browse_btn, &QPushButton::clicked, this, &DownloadDialog::select_download_folder);
    main_layout->addWidget(folder_line);

    parts_list = new PartsList(links, game_name, file_host_domain, &link_checkboxes, this);
    main_layout->addWidget(parts_list);
    scroll_layout = parts_list->scroll_layout;

    run_panel = new RunPanel;
    progress_bar = run_panel->progress_bar;
    status_label = run_panel->status_label;
    download_info = run_panel->download_info;
    speed_line = run_panel->speed_line;
    main_layout->addLayout(run_panel);
    desktop_run = new DesktopRun(this);
    connect(desktop_run, &DesktopRun::activated, this, &DownloadDialog::bring_to_front);

    setup_button_row();
    setup_keyboard();
    // Comes last because the part boxes slot into the tab chain right after Browse, and
    // setup_keyboard() has to lay that chain first.
    parts_list->start_boxes(folder_line->browse_btn);
}

void DownloadDialog::setup_button_row()
{
    button_row = new QHBoxLayout;
    download_btn = new GamingButton(QStringLiteral("Start Download"), QStringLiteral("primary"));
    connect(download_btn, &QPushButton::clicked, this, &DownloadDialog::start_download);
    button_row->addWidget(download_btn);
    stop_btn = new GamingButton(QStringLiteral("Stop"), QStringLiteral("danger"));
    // Hidden is the idle state: is_running_state() reads it from this button, so hiding or showing
    // it elsewhere would change what the dialog believes.
    stop_btn->hide();
    connect(stop_btn, &QPushButton::clicked, this, &DownloadDialog::stop_download);
    button_row->addWidget(stop_btn);
    resume_info_btn = new GamingButton(QStringLiteral("Help"), QStringLiteral("secondary"));
    resume_info_btn->setMaximumWidth(120);
    connect(resume_info_btn, &QPushButton::clicked, this, &DownloadDialog::show_resume_info);
    button_row->addWidget(resume_info_btn);
    close_btn = new GamingButton(QStringLiteral("Close"), QStringLiteral("secondary"));
    connect(close_btn, &QPushButton::clicked, this, &QWidget::close);
    button_row->addWidget(close_btn);
    main_layout->addLayout(button_row);
}

void DownloadDialog::setup_keyboard()
{
    // The part boxes come in between Browse and Select All as they are made.
    const QList<QWidget *> order{folder_label,
                                 folder_line->browse_btn,
                                 parts_list->select_all_btn,
                                 parts_list->deselect_all_btn,
                                 download_btn,
                                 stop_btn,
                                 resume_info_btn,
                                 close_btn};
    // Links each widget to the one before it, so the list order is the Tab order.
    for (qsizetype i = 1; i < order.size(); ++i)
        setTabOrder(order.at(i - 1), order.at(i));

    // No default button: Return on a part or the folder line starts nothing;
    // on a button it presses that button.
    const auto buttons = findChildren<QPushButton *>();
    // Reaches only the buttons that exist by now; add_action_button() repeats these settings for
    // later ones.
    for (QPushButton *button : buttons) {
        button->setAutoDefault(false);
        button->setDefault(false);
        press_on_return(button);
    }
}

void DownloadDialog::select_all_links()
{
    parts_list->select_all();
}

void DownloadDialog::deselect_all_links()
{
    parts_list->deselect_all();
}

QStringList DownloadDialog::get_selected_links() const
{
    return parts_list->selected_links();
}

void DownloadDialog::select_download_folder()
{
    const QString folder = folder_line->choose_folder(download_folder);
    // No folder chosen: the old one stays and folder_changed() is not emitted.
    if (folder.isEmpty())
        return;
    download_folder = folder;
    emit folder_changed();
}

bool DownloadDialog::worker_running() const
{
    // download_thread turns null when the worker is deleted, so both a finished and a deleted
    // worker count as not running.
    return download_thread && download_thread->isRunning();
}

bool DownloadDialog::is_running_state() const
{
    // isHidden() rather than isVisible(), because a shown button inside a dialog that is itself
    // hidden is not visible, yet the run is still on.
    return !stop_btn->isHidden();
}

void DownloadDialog::start_download()
{
    // A long list makes its boxes in steps, so the rest are made now, before the ticks are read.
    parts_list->add_all_boxes();
    if (get_selected_links().isEmpty()) {
        show_message_box(this, QMessageBox::Warning, QStringLiteral("No Selection"),
                         QStringLiteral("Please select at least one file to download."));
        return;
    }
    if (const QString problem = download_folder_problem(download_folder); !problem.isEmpty()) {
        show_message_box(this, QMessageBox::Warning, QStringLiteral("Invalid Folder"), problem);
        return;
    }
    // Filled along with the plan so that the warning can name parts by the dialog's numbers: with
    // only parts 2 and 5 ticked, the plan's indexes are 0 and 1.
    QList<qsizetype> part_numbers;
    PartPlan plan = parts_list->plan_ticked(download_folder, &part_numbers);
    if (const QString notice = shared_names_notice(plan, part_numbers); !notice.isEmpty()) {
        const auto answer = show_message_box(this, QMessageBox::Warning, QStringLiteral("Same File Names"),
                                             notice, QMessageBox::Yes | QMessageBox::No);
        // Any answer but Yes gives up the whole start. Nothing has changed yet, so there is
        // nothing to undo.
        if (answer != QMessageBox::Yes)
            return;
        // Reduced before the resume notice below, so that notice does not count parts that were
        // just dropped.
        plan = first_of_each_name(plan);
    }
    if (const QString notice = complete_parts_notice(plan); !notice.isEmpty())
        show_message_box(this, QMessageBox::Information, QStringLiteral("Resume Download"), notice);

    // From here on the dialog is in its running state; every check that can return early has to
    // stay above this line.
    show_stop_button();
    start_worker(std::move(plan));
}

void DownloadDialog::start_worker(PartPlan plan)
{
    // The size is read before the plan is moved into the worker on the next line.
    run_panel->begin_batch(int(plan.size()));
    auto *worker = new DownloadThread(std::move(plan), file_host_domain);
    download_thread = worker;
    // Drops the entries of workers already deleted, so the list does not grow with every batch.
    started_workers.removeAll(nullptr);
    started_workers.append(worker);
    // Cleared before batch_started() goes out, so a slot of that signal already sees
    // batch_running() as true.
    worker_ended = false;
    desktop_run->begin(u"Downloading " % game_name);
    emit batch_started();
    // Every report, in order, in batches: one wake-up of this thread per
    // batch rather than per 8 KiB chunk.
    worker->deliver_reports_to(
        this, [this, worker](const QString &message, int progress, qint64 downloaded, qint64 total) {
            // Reports still on their way when the user stopped the batch would
            // take back the stop's texts.
            if (worker != stopped_by_user)
                update_progress(message, progress, downloaded, total);
        });
    // This finished carries the outcome and is DownloadThread's own signal. The end of the thread
    // itself is QThread::finished, connected separately below.
    connect(worker, &DownloadThread::finished, this, &DownloadDialog::download_finished);
    // Queued behind the worker's last report and its finished.
    connect(worker, &QThread::finished, this, &DownloadDialog::on_worker_thread_ended);
    // The worker object belongs to the thread that made it, so its deletion waits for this
    // thread's event loop. stop_download() relies on that when it uses the worker after waiting.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    // Started only after every connection is made, so no early report or finish is missed.
    worker->start();
}

void DownloadDialog::update_progress(const QString &message, int progress, qint64 downloaded, qint64 total)
{
    // Without a value the panel has no new fraction to give, and the desktop's progress is left as
    // it is.
    if (const std::optional<double> done = run_panel->show_report(message, progress, downloaded, total))
        desktop_run->progress(*done);
}

void DownloadDialog::bring_to_front()
{
    show();
    raise();
    activateWindow();
}

void DownloadDialog::stop_download()
{
    // A task takes precedence over a batch. Its answer is not needed here: a task that agrees to
    // end does so through end_external_task().
    if (external_stop) {
        external_stop();
        return;
    }
    if (!worker_running())
        return;
    // Taken before the question, which is the active window while it is up.
    const bool in_view = isActiveWindow();
    const auto answer = show_message_box(this, QMessageBox::Question, QStringLiteral("Stop Download"),
                                         QStringLiteral("Are you sure you want to stop the download?\n\n"
                                                        "Completed files will be saved. Incomplete files "
                                                        "can be resumed later."),
                                         QMessageBox::Yes | QMessageBox::No);
    // The question runs an event loop, in which the worker may finish and be deleted, so the
    // pointer is tested again.
    if (answer != QMessageBox::Yes || !download_thread)
        return;
    DownloadThread *worker = download_thread;
    // Set before the wait, because reports queued up to then are delivered only after this
    // function returns to an event loop, and they must be recognised.
    stopped_by_user = worker;
    // The part under way is cut too, so the wait below does not run out.
    worker->stop_now();
    worker->wait(QDeadlineTimer(stop_wait_ms));
    // If the thread ended during the wait, worker_ended is still false here, since the slot that
    // sets it needs the event loop. Start Download therefore stays hidden until
    // on_worker_thread_ended() shows it.
    reset_ui();
    // Set after reset_ui(), which clears the panel this label belongs to.
    status_label->setText(QStringLiteral("Download stopped by user"));
    desktop_run->end(QStringLiteral("Download stopped"), status_label->text(), false, in_view);
    // Both counts are read before the next message box, whose event loop may carry out the
    // worker's deleteLater.
    const int completed = worker->completed_count();
    const int partial = worker->partial_count();
    if (completed > 0) {
        show_message_box(this, QMessageBox::Information, QStringLiteral("Download Stopped"),
                         u"Download stopped successfully!\n\n\u2705 " % QString::number(completed) %
                             u" files completed\n\u23F8\uFE0F " % QString::number(partial) %
                             u" files partial (can be resumed)\n\nTo resume, just start the download again.");
    }
}

void DownloadDialog::download_finished(bool success, const QString &message)
{
    reset_ui();
    // isActiveWindow() is asked before the message box opens, because the box would then be the
    // active window itself.
    desktop_run->end(success ? QStringLiteral("Download finished") : QStringLiteral("Download failed"),
                     message, success, isActiveWindow());
    if (success)
        show_message_box(this, QMessageBox::Information, QStringLiteral("Success"), message);
    else
        show_message_box(this, QMessageBox::Critical, QStringLiteral("Error"), message);
}

void DownloadDialog::reset_ui()
{
    // "Start Download" comes back once the last worker's thread has ended,
    // so a late finished can never reset a newer batch.
    const bool stop_had_focus = stop_btn->hasFocus();
    // If the outcome is handled before the thread's end, this keeps the button hidden and
    // on_worker_thread_ended() shows it; in the other order it appears here.
    download_btn->setVisible(worker_ended);
    stop_btn->hide();
    if (stop_had_focus && download_btn->isVisible())
        download_btn->setFocus(Qt::OtherFocusReason);
    run_panel->clear();
}

void DownloadDialog::show_stop_button()
{
    // A run started from a button of the row hands the focus on to Stop,
    // which takes the place of "Start Download", rather than to Help.
    QWidget *focus = focusWidget();
    // Worked out before anything is hidden, since hiding a focused button moves the focus.
    // indexOf() gives -1 for a widget outside the row, while buttons added by add_action_button()
    // count as part of it.
    const bool from_row =
        focus && button_row->indexOf(focus) >= 0 && focus != resume_info_btn && focus != close_btn;
    download_btn->hide();
    stop_btn->show();
    if (from_row)
        stop_btn->setFocus(Qt::OtherFocusReason);
}

void DownloadDialog::on_worker_thread_ended()
{
    worker_ended = true;
    // While Stop still shows, the button is left to reset_ui(), which reads the flag just set.
    if (!is_running_state())
        download_btn->show();
    emit batch_ended();
}

void DownloadDialog::add_action_button(QPushButton *button)
{
    // Each new button goes directly after Start Download, so a second one pushes the first to the
    // right: both are inserted at index 1.
    button_row->insertWidget(button_row->indexOf(download_btn) + 1, button);
    setTabOrder(download_btn, button);
    // The button did not exist when setup_keyboard() went over the others, so it gets the same
    // treatment here.
    button->setAutoDefault(false);
    button->setDefault(false);
    press_on_return(button);
}

void DownloadDialog::add_option_widget(QWidget *widget)
{
    // The row of buttons is the layout's last item; in the tab order the
    // widget comes between the list's buttons and that row, as it is shown.
    main_layout->insertWidget(main_layout->count() - 1, widget);
    setTabOrder(parts_list->deselect_all_btn, widget);
}

void DownloadDialog::add_help_text(const QString &text)
{
    extra_help.append(text);
}

PartPlan DownloadDialog::plan_all_parts(QList<bool> *ticked) const
{
    return parts_list->plan_all(download_folder, ticked);
}

void DownloadDialog::begin_external_task(const QString &status, const QString &reason,
                                         std::function<bool()> on_stop)
{
    // on_stop must not be empty: a set external_stop is also how external_task_running(), Stop and
    // closeEvent() know that a task is under way.
    external_stop = std::move(on_stop);
    desktop_run->begin(reason);
    show_stop_button();
    run_panel->begin_task(status);
}

void DownloadDialog::show_external_progress(const QString &status, int percent, const QString &line,
                                            qint64 done, qint64 total)
{
    run_panel->show_task_progress(status, percent, line, done, total);
    // The desktop takes a fraction, so 45 becomes 0.45; a whole-number division would give 0 for
    // everything below 100.
    desktop_run->progress(percent / 100.0);
}

void DownloadDialog::end_external_task(const QString &status, const QString &summary, const QString &body,
                                       bool ok)
{
    // Cleared first, so from here on Stop and closing no longer ask a task that is over.
    external_stop = nullptr;
    desktop_run->end(summary, body, ok, isActiveWindow());
    // Start Download returns here at once if no worker is still ending, and the final status is
    // written afterwards so that the reset does not wipe it.
    reset_ui();
    status_label->setText(status);
}

void DownloadDialog::show_resume_info()
{
    QMessageBox box;
    box.setWindowTitle(QStringLiteral("Parts Download Help"));
    box.setTextFormat(Qt::RichText);
    QString text = help_text;
    // The box shows rich text but these paragraphs are plain, so a "<" in them has to be escaped
    // to appear as written.
    for (const QString &paragraph : std::as_const(extra_help))
        text += u"<p>" % paragraph.toHtmlEscaped() % u"</p>";
    box.setText(text);
    box.setIcon(QMessageBox::Information);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

void DownloadDialog::closeEvent(QCloseEvent *event)
{
    // A task that answers false goes on running and the dialog stays open. A dialog that is not
    // visible does not ask.
    if (isVisible() && external_stop && !external_stop()) {
        event->ignore();
        return;
    }
    // A dialog already closed (Escape, or Yes) is asked again only when the
    // application quits: it must not refuse a quit the user cannot see.
    if (isVisible() && worker_running()) {
        const auto answer =
            show_message_box(this, QMessageBox::Question, QStringLiteral("Download in Progress"),
                             QStringLiteral("Downloads are still running. Stop and close?"),
                             QMessageBox::Yes | QMessageBox::No);
        if (answer != QMessageBox::Yes) {
            event->ignore();
            return;
        }
        // The worker may have finished and been deleted while the question was open.
        if (download_thread)
            download_thread->stop();
    }
    // Reached only when the close goes ahead; a refused one returns above and leaves the desktop's
    // view of the run untouched.
    desktop_run->abandon();
    QDialog::closeEvent(event);
}
