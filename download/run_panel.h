#pragma once

#include "download/dialog_texts.h"

#include <QString>
#include <QVBoxLayout>

#include <optional>

class GamingProgressBar;
class QLabel;
class SpeedLine;

// The lines that follow a run of the download dialog: progress bar, status,
// MB and speed lines, fed by a batch's reports or by a task such as an install.
// A layout in the dialog's, not a widget: a new status relays out at once.
class RunPanel final : public QVBoxLayout {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RunPanel)

public:
    RunPanel();

    // A batch of parts starts: the bar shows, the speed line starts afresh.
    void begin_batch(int parts);
    // A report of the batch's worker. Once a part is under way, the share of
    // the whole batch done, from 0 to 1.
    std::optional<double> show_report(const QString &message, int progress, qint64 downloaded, qint64 total);
    // A task that counts no parts starts, with status on show.
    void begin_task(const QString &status);
    // done of total bytes (total 0 or less while unknown) feed the speed line.
    void show_task_progress(const QString &status, int percent, const QString &line, qint64 done,
                            qint64 total);
    // Back to idle: the bar hidden, the MB and speed lines empty. The status
    // line keeps its text.
    void clear();

    GamingProgressBar *const progress_bar;
    QLabel *const status_label;
    QLabel *const download_info;
    // Speed, time left and part count under download_info.
    SpeedLine *const speed_line;

private:
    std::optional<double> follow_batch(const QString &message, int progress, qint64 downloaded, qint64 total);

    MegabyteLine megabyte_line;
    // The running batch's part count and the part under way, from 1.
    int batch_parts = 0;
    int part_under_way = 0;
};
