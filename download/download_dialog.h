#pragma once

#include "download/part_plan.h"
#include "download/parts_list.h"

#include <QDialog>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class DesktopRun;
class DownloadThread;
class FolderLine;
class GamingButton;
class GamingProgressBar;
class QCheckBox;
class QCloseEvent;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;
class RunPanel;
class SpeedLine;

// The modal window in which the user ticks the parts of one game, picks a
// folder and runs a batch of downloads on a DownloadThread. It composes a
// FolderLine, a PartsList and a RunPanel above its row of buttons.
class DownloadDialog final : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DownloadDialog)

public:
    DownloadDialog(const QString &game_name, const QStringList &links, const QString &file_host_domain,
                   QWidget *parent = nullptr);
    // Workers still running are shut down (their partial files stay) and
    // waited for, so none outlives its thread or reports to a dead dialog.
    ~DownloadDialog() override;

    void select_all_links();
    void deselect_all_links();
    QStringList get_selected_links() const;

    void start_download();
    void stop_download();
    void update_progress(const QString &message, int progress, qint64 downloaded, qint64 total);
    // From a start until its worker has ended and its last report is shown.
    bool batch_running() const { return !worker_ended; }

    // For a task that works on the downloaded parts, such as an install.
    // button joins the row of "Start Download", right after it.
    void add_action_button(QPushButton *button);
    // widget joins the dialog above that row.
    void add_option_widget(QWidget *widget);
    // A paragraph of plain text added to what Help shows.
    void add_help_text(const QString &text);
    // Every link as its part, in page order, whether ticked or not; ticked
    // gets one flag per part, whether its box is ticked.
    PartPlan plan_all_parts(QList<bool> *ticked) const;
    // The task uses the progress bar, the status, MB and speed lines, Stop
    // and the desktop's view of a run until end_external_task; no batch
    // starts meanwhile. reason tells the desktop why sleep is held off.
    // on_stop runs when the user presses Stop or closes the dialog, and says
    // whether the task is ending (false: the user chose to let it run).
    void begin_external_task(const QString &status, const QString &reason, std::function<bool()> on_stop);
    // done of total bytes (total 0 or less while unknown) feed the speed line.
    void show_external_progress(const QString &status, int percent, const QString &line, qint64 done = 0,
                                qint64 total = 0);
    // summary and body are what a notification says when the dialog is not
    // the active window.
    void end_external_task(const QString &status, const QString &summary, const QString &body, bool ok);
    bool external_task_running() const { return bool(external_stop); }

    // The name of the check box property that marks an optional part.
    static constexpr const char *is_optional_property = PartsList::is_optional_property;

    const QString game_name;
    const QStringList links;
    QPointer<DownloadThread> download_thread;
    QString download_folder;
    // One box per link, in order; a long list is made in steps after the
    // constructor (the first step at once).
    PartsList::Boxes link_checkboxes;

    // These six live in the folder line, the parts list and the run panel.
    QLabel *folder_label = nullptr;
    QVBoxLayout *scroll_layout = nullptr;
    GamingProgressBar *progress_bar = nullptr;
    QLabel *status_label = nullptr;
    QLabel *download_info = nullptr;
    // Speed, time left and part count under download_info.
    SpeedLine *speed_line = nullptr;
    // The batch as the desktop sees it: sleep held off, taskbar progress,
    // a notification when it ends unseen.
    DesktopRun *desktop_run = nullptr;
    GamingButton *download_btn = nullptr;
    GamingButton *stop_btn = nullptr;
    GamingButton *resume_info_btn = nullptr;

signals:
    void batch_started();
    // Once the batch's worker has ended and its last report is shown.
    void batch_ended();
    void folder_changed();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void setup_ui();
    void setup_button_row();
    void setup_keyboard();
    bool worker_running() const;
    void on_worker_thread_ended();
    // Running when stop_btn shows; idle otherwise.
    bool is_running_state() const;
    void select_download_folder();
    void start_worker(PartPlan plan);
    void download_finished(bool success, const QString &message);
    void reset_ui();
    // Stop in place of "Start Download", for a batch or a task.
    void show_stop_button();
    void show_resume_info();
    void bring_to_front();

    // Handed to each worker.
    const QString file_host_domain;
    FolderLine *folder_line = nullptr;
    PartsList *parts_list = nullptr;
    RunPanel *run_panel = nullptr;
    GamingButton *close_btn = nullptr;
    // Every worker started here whose object may still exist.
    QList<QPointer<DownloadThread>> started_workers;
    // The worker of the last confirmed Stop; its late reports are not shown.
    QPointer<DownloadThread> stopped_by_user;
    // False from a start until the worker's thread has ended and its last
    // queued report has been handled: no second batch starts before that.
    bool worker_ended = true;
    QHBoxLayout *button_row = nullptr;
    QVBoxLayout *main_layout = nullptr;
    QStringList extra_help;
    std::function<bool()> external_stop;
};
