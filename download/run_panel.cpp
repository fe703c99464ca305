// The download dialog's run lines: how a batch report or a task's progress
// reaches the bar, the status, MB and speed lines.

#include "download/run_panel.h"

#include "download/speed_line.h"
#include "ui/colors.h"
#include "ui/gaming_progress_bar.h"

#include <QLabel>
#include <QStringBuilder>

namespace {

// Holds one label at exactly its own size. A label whose minimum and maximum
// sizes agree never asks its parent for a new layout when its text changes,
// so a fast stream of MB lines costs no layout passes.
class FixedLine final : public QWidget {
public:
    // Takes line over as a child but puts it in no layout: it stays at the top left corner, and
    // resizeEvent alone gives it its size.
    explicit FixedLine(QLabel *line)
        : line(line)
    {
        line->setParent(this);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    QSize sizeHint() const override
    {
        // The style sheet's font and padding must be applied before measuring, or the height would
        // come from the default font.
        line->ensurePolished();
        const QMargins margins = line->contentsMargins();
        // The height comes from the font, not the text, so an empty line keeps its place. The
        // width of 0 means a long text never widens the dialog; the Expanding policy takes
        // whatever width the row has.
        return {0, line->fontMetrics().height() + margins.top() + margins.bottom() + 2 * line->frameWidth()};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void resizeEvent(QResizeEvent *) override { line->setFixedSize(size()); }

private:
    QLabel *line;
};

QLabel *plain_label(const QString &text, const QString &sheet)
{
    auto *label = new QLabel(text);
    // Status texts are set from outside, so a "<" in one must show as it is and not be read as
    // markup.
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(sheet);
    return label;
}

} // namespace

RunPanel::RunPanel()
    : progress_bar(new GamingProgressBar)
    , status_label(plain_label(QStringLiteral("Ready to download"),
                               u"color: " % colors::secondary_text % u"; font-size: 12px; padding: 6px 0;"))
    , download_info(
          plain_label(QString(), u"color: " % colors::muted_text % u"; font-size: 11px; padding: 4px 0;"))
    , speed_line(new SpeedLine)
{
    // An explicit hide lasts when the dialog is shown, so the bar stays away until begin_batch or
    // begin_task.
    progress_bar->hide();
    addWidget(progress_bar);
    addWidget(status_label);
    addWidget(new FixedLine(download_info));
    speed_line->setStyleSheet(u"color: " % colors::muted_text % u"; font-size: 11px; padding: 0 0 4px 0;");
    addWidget(new FixedLine(speed_line));

    progress_bar->setAccessibleName(QStringLiteral("Download progress"));
    status_label->setAccessibleDescription(QStringLiteral("Download status"));
    download_info->setAccessibleDescription(QStringLiteral("Downloaded size"));
    speed_line->setAccessibleDescription(QStringLiteral("Download speed and time left"));
}

void RunPanel::begin_batch(int parts)
{
    progress_bar->show();
    progress_bar->setRange(0, 100);
    batch_parts = parts;
    // 0 means no part yet: follow_batch gives no share until a report names one.
    part_under_way = 0;
    speed_line->begin(parts);
}

std::optional<double> RunPanel::show_report(const QString &message, int progress, qint64 downloaded,
                                            qint64 total)
{
    status_label->setText(message);
    // A report with no progress leaves the bar where it stands instead of dropping it to 0.
    if (progress > 0)
        progress_bar->setValue(progress);
    if (const QString line = megabyte_line.changed_text(downloaded, total); !line.isEmpty())
        download_info->setText(line);
    return follow_batch(message, progress, downloaded, total);
}

std::optional<double> RunPanel::follow_batch(const QString &message, int progress, qint64 downloaded,
                                             qint64 total)
{
    // The worker numbers each part as it takes it up: "Processing file 2/5...".
    static const QString processing = QStringLiteral("Processing file ");
    // "Processing file 2/5..." leaves "2/5...", whose piece before the slash gives 2. Reports with
    // other texts keep the last number; a piece that is no number gives 0, which counts as no part
    // under way.
    if (message.startsWith(processing))
        part_under_way = QStringView(message).mid(processing.size()).split(u'/').first().toInt();
    if (part_under_way <= 0 || batch_parts <= 0)
        return std::nullopt;
    if (total > 0)
        speed_line->sample(downloaded, total, part_under_way);
    // Counts the parts before this one as whole: part 2 of 5 at 50 percent gives (1 + 0.5) / 5 =
    // 0.3. Stays within 0 to 1 only while progress is a percentage and the part number is at most
    // batch_parts.
    return (part_under_way - 1 + progress / 100.0) / batch_parts;
}

void RunPanel::begin_task(const QString &status)
{
    speed_line->begin(0);
    progress_bar->setRange(0, 100);
    progress_bar->setValue(0);
    progress_bar->show();
    status_label->setText(status);
    download_info->setText(QString());
}

void RunPanel::show_task_progress(const QString &status, int percent, const QString &line, qint64 done,
                                  qint64 total)
{
    status_label->setText(status);
    // Unlike in show_report, a percent of 0 is shown too, so a task can take the bar back to its
    // start.
    progress_bar->setValue(percent);
    download_info->setText(line);
    if (done > 0)
        speed_line->sample(done, total, 0);
}

void RunPanel::clear()
{
    progress_bar->hide();
    download_info->setText(QString());
    // Cleared together with the label, since show_report rewrites the label only when
    // megabyte_line gives a text. The part counters stay as they are until begin_batch sets them
    // again.
    megabyte_line.clear();
    speed_line->clear();
}
