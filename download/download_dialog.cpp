#include "download/download_dialog.h"

#include "desktop/desktop_run.h"
#include "download/dialog_texts.h"
#include "download/download_thread.h"
#include "download/part_naming.h"
#include "download/speed_line.h"
#include "ui/colors.h"
#include "ui/gaming_button.h"
#include "ui/gaming_progress_bar.h"
#include "ui/keyboard.h"
#include "ui/message_box.h"
#include "ui/style.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QScrollArea>
#include <QStringBuilder>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The wait after a confirmed stop; the GUI thread blocks for it.
constexpr int stop_wait_ms = 3000;
// A shut-down worker ends its request within about a second.
constexpr int shutdown_wait_ms = 10'000;

// Holds one label at exactly its own size. A label whose minimum and maximum
// sizes agree never asks its parent for a new layout when its text changes,
// so a fast stream of MB lines costs no layout passes.
class FixedLine final : public QWidget {
public:
    explicit FixedLine(QLabel *line)
        : line(line)
    {
        line->setParent(this);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    QSize sizeHint() const override
    {
        line->ensurePolished();
        const QMargins margins = line->contentsMargins();
        return {0, line->fontMetrics().height() + margins.top() + margins.bottom() + 2 * line->frameWidth()};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void resizeEvent(QResizeEvent *) override { line->setFixedSize(size()); }

private:
    QLabel *line;
};

QString header_sheet()
{
    return u"color: " % colors::text % u"; margin: 16px 0; padding: 12px; background-color: " %
           colors::field % u"; border-radius: 6px; border: 1px solid " % colors::border % u";";
}

QString folder_sheet()
{
    // The focus border shows only to the keyboard: a click never focuses the line.
    return u"QLabel { color: " % colors::secondary_text % u"; padding: 10px; background-color: " %
           colors::field % u"; border-radius: 6px; border: 1px solid " % colors::border %
           u"; font-size: 12px; } QLabel:focus { border-color: " % colors::accent % u"; }";
}

QString legend_sheet()
{
    return u"color: " % colors::muted_text % u"; font-size: 11px; padding: 8px 10px; background-color: " %
           colors::field % u"; border-radius: 6px; margin-bottom: 8px; border: 1px solid " % colors::border %
           u";";
}

QString check_box_sheet(QLatin1StringView colour, QLatin1StringView unchecked_border)
{
    return u"QCheckBox { color: " % colour %
           u"; font-size: 13px; padding: 6px 0; spacing: 10px; }"
           u" QCheckBox::indicator { width: 16px; height: 16px; }"
           u" QCheckBox::indicator:unchecked { background-color: " %
           colors::border % u"; border: 1px solid " % unchecked_border %
           u"; border-radius: 3px; }"
           u" QCheckBox::indicator:checked { background-color: " %
           colour % u"; border: 1px solid " % colour % u"; border-radius: 3px; }";
}

QString dialog_sheet()
{
    return u"QDialog { background-color: " % colors::window_background % u"; color: " % colors::text %
           u"; } " % group_box_rules(6, 10, 12, 6) % u" QScrollArea { background-color: " % colors::field %
           u"; border: 1px solid " % colors::border % u"; border-radius: 6px; }";
}

QLabel *plain_label(const QString &text, const QString &sheet = {})
{
    auto *label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    if (!sheet.isEmpty())
        label->setStyleSheet(sheet);
    return label;
}

// A button shows "&" as a shortcut mark; a link's own "&" must show as text.
QString literal_button_text(QString text)
{
    return text.replace(u'&', QStringLiteral("&&"));
}

// "[*]" in a window title is the modified-mark placeholder; doubled it shows as written.
QString literal_window_title(QString text)
{
    return text.replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"));
}

QLabel *header_label(const QString &game_name)
{
    auto *header = plain_label(u"Game: " % game_name);
    header->setFont(segoe_ui(18, QFont::Medium));
    header->setAlignment(Qt::AlignCenter);
    header->setStyleSheet(header_sheet());
    return header;
}

QLabel *legend_label()
{
    auto *legend = new QLabel(
        QStringLiteral("White = Required (will be renamed) \u00B7 Yellow = Optional (keep original names)"));
    legend->setAlignment(Qt::AlignCenter);
    legend->setStyleSheet(legend_sheet());
    return legend;
}

QString links_group_title(const QStringList &links)
{
    const auto optional_count = qsizetype(std::ranges::count_if(links, link_is_optional));
    return u"Download Links (" % QString::number(links.size()) % u" found \u2014 " %
           QString::number(links.size() - optional_count) % u" required, " % QString::number(optional_count) %
           u" optional)";
}

// The check box of the part at index (from 0): ticked and white when
// required, unticked and yellow when optional.
// Made inside its parent: a style sheet set before the box is placed would be
// worked out again at every move into the dialog, for each of the boxes.
QCheckBox *part_check_box(qsizetype index, const QString &link, QWidget *parent)
{
    const QString name = link_display_name(link, u"download_part_" % QString::number(index + 1));
    const bool is_optional = link_is_optional(link);
    auto *checkbox =
        new QCheckBox(literal_button_text(u"Part " % QString::number(index + 1) % u": " % name), parent);
    checkbox->setChecked(!is_optional);
    checkbox->setProperty(DownloadDialog::is_optional_property, is_optional);
    checkbox->setStyleSheet(is_optional ? check_box_sheet(colors::optional_part, colors::optional_part)
                                        : check_box_sheet(colors::on_accent, colors::muted_text));
    return checkbox;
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
    download_folder = QDir::homePath() % u"/Downloads";
    // The dialog's sheet first: set afterwards it would restyle every part's box.
    apply_gaming_theme();
    setup_ui();
}

DownloadDialog::~DownloadDialog()
{
    for (const QPointer<DownloadThread> &worker : std::as_const(started_workers)) {
        if (!worker)
            continue;
        disconnect(worker, nullptr, this, nullptr);
        worker->shutdown();
        // A worker that cannot end in time is left to its own deleteLater.
        if (worker->wait(QDeadlineTimer(shutdown_wait_ms)))
            delete worker.data();
    }
}

void DownloadDialog::setup_ui()
{
    auto *layout = new QVBoxLayout(this);
    main_layout = layout;

    layout->addWidget(header_label(game_name));

    auto *folder_group = new QGroupBox(QStringLiteral("Download Location"));
    folder_group->setFont(segoe_ui(11, QFont::Medium));
    auto *folder_layout = new QHBoxLayout(folder_group);
    folder_label = plain_label(u"Save to: " % download_folder);
    folder_label->setWordWrap(true);
    folder_label->setStyleSheet(folder_sheet());
    folder_layout->addWidget(folder_label);
    auto *browse_btn = new GamingButton(QStringLiteral("Browse"), QStringLiteral("secondary"));
    browse_btn->setMaximumWidth(100);
    connect(browse_btn, &QPushButton::clicked, this, &DownloadDialog::select_download_folder);
    folder_layout->addWidget(browse_btn);
    layout->addWidget(folder_group);

    // In place before the boxes are made, so that none of them moves again.
    auto *links_group = new QGroupBox(links_group_title(links));
    links_group->setFont(segoe_ui(11, QFont::Medium));
    layout->addWidget(links_group);
    auto *links_layout = new QVBoxLayout(links_group);
    links_layout->addWidget(legend_label());
    auto *scroll_area = new QScrollArea;
    scroll_area->setWidgetResizable(true);
    scroll_area->setMinimumHeight(200);
    links_layout->addWidget(scroll_area);
    auto *scroll_content = new QWidget;
    scroll_layout = new QVBoxLayout(scroll_content);
    scroll_area->setWidget(scroll_content);
    link_checkboxes.reserve(links.size());

    auto *selection_layout = new QHBoxLayout;
    auto *select_all_btn = new GamingButton(QStringLiteral("Select All"), QStringLiteral("secondary"));
    connect(select_all_btn, &QPushButton::clicked, this, &DownloadDialog::select_all_links);
    selection_layout->addWidget(select_all_btn);
    auto *deselect_all_btn = new GamingButton(QStringLiteral("Deselect All"), QStringLiteral("secondary"));
    connect(deselect_all_btn, &QPushButton::clicked, this, &DownloadDialog::deselect_all_links);
    selection_layout->addWidget(deselect_all_btn);
    layout->addLayout(selection_layout);

    progress_bar = new GamingProgressBar;
    progress_bar->hide();
    layout->addWidget(progress_bar);

    status_label = plain_label(QStringLiteral("Ready to download"),
                               u"color: " % colors::secondary_text % u"; font-size: 12px; padding: 6px 0;");
    layout->addWidget(status_label);

    download_info =
        plain_label(QString(), u"color: " % colors::muted_text % u"; font-size: 11px; padding: 4px 0;");
    layout->addWidget(new FixedLine(download_info));
    speed_line = new SpeedLine;
    speed_line->setStyleSheet(u"color: " % colors::muted_text % u"; font-size: 11px; padding: 0 0 4px 0;");
    layout->addWidget(new FixedLine(speed_line));
    desktop_run = new DesktopRun(this);
    connect(desktop_run, &DesktopRun::activated, this, &DownloadDialog::bring_to_front);

    auto *button_layout = new QHBoxLayout;
    button_row = button_layout;
    download_btn = new GamingButton(QStringLiteral("Start Download"), QStringLiteral("primary"));
    connect(download_btn, &QPushButton::clicked, this, &DownloadDialog::start_download);
    button_layout->addWidget(download_btn);
    stop_btn = new GamingButton(QStringLiteral("Stop"), QStringLiteral("danger"));
    stop_btn->hide();
    connect(stop_btn, &QPushButton::clicked, this, &DownloadDialog::stop_download);
    button_layout->addWidget(stop_btn);
    resume_info_btn = new GamingButton(QStringLiteral("Help"), QStringLiteral("secondary"));
    resume_info_btn->setMaximumWidth(120);
    connect(resume_info_btn, &QPushButton::clicked, this, &DownloadDialog::show_resume_info);
    button_layout->addWidget(resume_info_btn);
    auto *close_btn = new GamingButton(QStringLiteral("Close"), QStringLiteral("secondary"));
    connect(close_btn, &QPushButton::clicked, this, &QWidget::close);
    button_layout->addWidget(close_btn);
    layout->addLayout(button_layout);

    setup_keyboard_and_names(scroll_area, browse_btn, select_all_btn, deselect_all_btn, close_btn);
    boxes_follow = browse_btn;
    add_part_boxes();
}

void DownloadDialog::add_part_boxes(qsizetype count)
{
    auto *scroll_content = scroll_layout->parentWidget();
    const qsizetype end = std::min(links.size(), link_checkboxes.size() + count);
    // Each box shown in a visible list would lay out all the boxes before
    // it; with the layout off, the list is laid out once for the step.
    scroll_layout->setEnabled(false);
    for (qsizetype i = link_checkboxes.size(); i < end; ++i) {
        auto *checkbox = part_check_box(i, links.at(i), scroll_content);
        link_checkboxes.append({checkbox, links.at(i)});
        scroll_layout->addWidget(checkbox);
        if (scroll_content->isVisible())
            checkbox->show();
        setTabOrder(boxes_follow, checkbox);
        boxes_follow = checkbox;
    }
    scroll_layout->setEnabled(true);
    if (link_checkboxes.size() < links.size() && !more_boxes_queued) {
        more_boxes_queued = true;
        QTimer::singleShot(0, this, [this] {
            more_boxes_queued = false;
            add_part_boxes();
        });
    }
}

void DownloadDialog::add_all_part_boxes()
{
    add_part_boxes(links.size());
}

void DownloadDialog::setup_keyboard_and_names(QScrollArea *scroll_area, QWidget *browse_btn,
                                              QWidget *select_all_btn, QWidget *deselect_all_btn,
                                              QWidget *close_btn)
{
    // The folder line is read-only yet in the tab order, so that a screen
    // reader reaches the folder; Tab alone gives it the focus.
    folder_label->setFocusPolicy(Qt::TabFocus);
    scroll_area->setFocusPolicy(Qt::NoFocus);
    // The part boxes come in between browse_btn and select_all_btn as they are made.
    QList<QWidget *> order{folder_label, browse_btn};
    order << select_all_btn << deselect_all_btn << download_btn << stop_btn << resume_info_btn << close_btn;
    for (qsizetype i = 1; i < order.size(); ++i)
        setTabOrder(order.at(i - 1), order.at(i));

    // No default button: Return on a part or the folder line starts nothing;
    // on a button it presses that button.
    const auto buttons = findChildren<QPushButton *>();
    for (QPushButton *button : buttons) {
        button->setAutoDefault(false);
        button->setDefault(false);
        press_on_return(button);
    }

    folder_label->setAccessibleDescription(QStringLiteral("Download folder"));
    progress_bar->setAccessibleName(QStringLiteral("Download progress"));
    status_label->setAccessibleDescription(QStringLiteral("Download status"));
    download_info->setAccessibleDescription(QStringLiteral("Downloaded size"));
    speed_line->setAccessibleDescription(QStringLiteral("Download speed and time left"));
}

void DownloadDialog::apply_gaming_theme()
{
    setStyleSheet(dialog_sheet());
}

void DownloadDialog::select_all_links()
{
    add_all_part_boxes();
    for (const auto &[checkbox, link] : std::as_const(link_checkboxes))
        checkbox->setChecked(true);
}

void DownloadDialog::deselect_all_links()
{
    add_all_part_boxes();
    for (const auto &[checkbox, link] : std::as_const(link_checkboxes))
        checkbox->setChecked(false);
}

QStringList DownloadDialog::get_selected_links() const
{
    QStringList selected;
    for (const auto &[checkbox, link] : link_checkboxes) {
        if (checkbox->isChecked())
            selected.append(link);
    }
    // Boxes not made yet are ticked as they will be: select_all_links and
    // deselect_all_links make them all first.
    for (qsizetype i = link_checkboxes.size(); i < links.size(); ++i) {
        if (!link_is_optional(links.at(i)))
            selected.append(links.at(i));
    }
    return selected;
}

void DownloadDialog::select_download_folder()
{
    const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Select Download Folder"),
                                                             download_folder, QFileDialog::ShowDirsOnly);
    if (folder.isEmpty())
        return;
    download_folder = folder;
    folder_label->setText(u"Save to: " % download_folder);
    emit folder_changed();
}

bool DownloadDialog::worker_running() const
{
    return download_thread && download_thread->isRunning();
}

bool DownloadDialog::is_running_state() const
{
    return !stop_btn->isHidden();
}

void DownloadDialog::start_download()
{
    add_all_part_boxes();
    if (get_selected_links().isEmpty()) {
        show_message_box(this, QMessageBox::Warning, QStringLiteral("No Selection"),
                         QStringLiteral("Please select at least one file to download."));
        return;
    }
    if (const QString problem = download_folder_problem(download_folder); !problem.isEmpty()) {
        show_message_box(this, QMessageBox::Warning, QStringLiteral("Invalid Folder"), problem);
        return;
    }
    QList<qsizetype> part_numbers;
    PartPlan plan = plan_selected_parts(&part_numbers);
    if (const QString notice = shared_names_notice(plan, part_numbers); !notice.isEmpty()) {
        const auto answer = show_message_box(this, QMessageBox::Warning, QStringLiteral("Same File Names"),
                                             notice, QMessageBox::Yes | QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return;
        plan = first_of_each_name(plan);
    }
    if (const QString notice = complete_parts_notice(plan); !notice.isEmpty())
        show_message_box(this, QMessageBox::Information, QStringLiteral("Resume Download"), notice);

    download_btn->hide();
    stop_btn->show();
    progress_bar->show();
    progress_bar->setRange(0, 100);
    start_worker(std::move(plan));
}

PartPlan DownloadDialog::plan_selected_parts(QList<qsizetype> *part_numbers) const
{
    QStringList selected_links;
    QList<bool> optional_flags;
    for (qsizetype index = 0; index < link_checkboxes.size(); ++index) {
        const auto &[checkbox, link] = link_checkboxes.at(index);
        if (checkbox->isChecked()) {
            selected_links.append(link);
            optional_flags.append(checkbox->property(is_optional_property).toBool());
            part_numbers->append(index + 1);
        }
    }
    return plan_parts(selected_links, optional_flags, game_name, download_folder, file_host_domain);
}

void DownloadDialog::start_worker(PartPlan plan)
{
    batch_parts = int(plan.size());
    auto *worker = new DownloadThread(std::move(plan), file_host_domain);
    download_thread = worker;
    started_workers.removeAll(nullptr);
    started_workers.append(worker);
    worker_ended = false;
    part_under_way = 0;
    speed_line->begin(batch_parts);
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
    connect(worker, &DownloadThread::finished, this, &DownloadDialog::download_finished);
    // Queued behind the worker's last report and its finished.
    connect(worker, &QThread::finished, this, &DownloadDialog::on_worker_thread_ended);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

void DownloadDialog::update_progress(const QString &message, int progress, qint64 downloaded, qint64 total)
{
    status_label->setText(message);
    if (progress > 0)
        progress_bar->setValue(progress);
    if (const QString line = megabyte_line.changed_text(downloaded, total); !line.isEmpty())
        download_info->setText(line);
    follow_batch(message, progress, downloaded, total);
}

void DownloadDialog::follow_batch(const QString &message, int progress, qint64 downloaded, qint64 total)
{
    // The worker numbers each part as it takes it up: "Processing file 2/5...".
    static const QString processing = QStringLiteral("Processing file ");
    if (message.startsWith(processing))
        part_under_way = QStringView(message).mid(processing.size()).split(u'/').first().toInt();
    if (part_under_way <= 0 || batch_parts <= 0)
        return;
    if (total > 0)
        speed_line->sample(downloaded, total, part_under_way);
    desktop_run->progress((part_under_way - 1 + progress / 100.0) / batch_parts);
}

void DownloadDialog::bring_to_front()
{
    show();
    raise();
    activateWindow();
}

void DownloadDialog::stop_download()
{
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
    if (answer != QMessageBox::Yes || !download_thread)
        return;
    DownloadThread *worker = download_thread;
    stopped_by_user = worker;
    // The part under way is cut too, so the wait below does not run out.
    worker->stop_now();
    worker->wait(QDeadlineTimer(stop_wait_ms));
    reset_ui();
    status_label->setText(QStringLiteral("Download stopped by user"));
    desktop_run->end(QStringLiteral("Download stopped"), status_label->text(), false, in_view);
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
    download_btn->setVisible(worker_ended);
    stop_btn->hide();
    progress_bar->hide();
    download_info->setText(QString());
    megabyte_line.clear();
    speed_line->clear();
}

void DownloadDialog::on_worker_thread_ended()
{
    worker_ended = true;
    if (!is_running_state())
        download_btn->show();
    emit batch_ended();
}

void DownloadDialog::add_action_button(QPushButton *button)
{
    button_row->insertWidget(button_row->indexOf(download_btn) + 1, button);
    setTabOrder(download_btn, button);
    button->setAutoDefault(false);
    button->setDefault(false);
    press_on_return(button);
}

void DownloadDialog::add_option_widget(QWidget *widget)
{
    // The row of buttons is the layout's last item.
    main_layout->insertWidget(main_layout->count() - 1, widget);
}

void DownloadDialog::add_help_text(const QString &text)
{
    extra_help.append(text);
}

PartPlan DownloadDialog::plan_all_parts(QList<bool> *ticked) const
{
    QList<bool> optional_flags;
    for (qsizetype i = 0; i < links.size(); ++i) {
        const bool made = i < link_checkboxes.size();
        optional_flags.append(made ? link_checkboxes.at(i).first->property(is_optional_property).toBool()
                                   : link_is_optional(links.at(i)));
        // Boxes not made yet are ticked as they will be.
        ticked->append(made ? link_checkboxes.at(i).first->isChecked() : !optional_flags.last());
    }
    return plan_parts(links, optional_flags, game_name, download_folder, file_host_domain);
}

void DownloadDialog::begin_external_task(const QString &status, const QString &reason,
                                         std::function<bool()> on_stop)
{
    external_stop = std::move(on_stop);
    speed_line->begin(0);
    desktop_run->begin(reason);
    download_btn->hide();
    stop_btn->show();
    progress_bar->setRange(0, 100);
    progress_bar->setValue(0);
    progress_bar->show();
    status_label->setText(status);
    download_info->setText(QString());
}

void DownloadDialog::show_external_progress(const QString &status, int percent, const QString &line,
                                            qint64 done, qint64 total)
{
    status_label->setText(status);
    progress_bar->setValue(percent);
    download_info->setText(line);
    if (done > 0)
        speed_line->sample(done, total, 0);
    desktop_run->progress(percent / 100.0);
}

void DownloadDialog::end_external_task(const QString &status, const QString &summary, const QString &body,
                                       bool ok)
{
    external_stop = nullptr;
    desktop_run->end(summary, body, ok, isActiveWindow());
    reset_ui();
    status_label->setText(status);
}

void DownloadDialog::show_resume_info()
{
    QMessageBox box;
    box.setWindowTitle(QStringLiteral("Parts Download Help"));
    box.setTextFormat(Qt::RichText);
    QString text = help_text;
    for (const QString &paragraph : std::as_const(extra_help))
        text += u"<p>" % paragraph.toHtmlEscaped() % u"</p>";
    box.setText(text);
    box.setIcon(QMessageBox::Information);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

void DownloadDialog::closeEvent(QCloseEvent *event)
{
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
        if (download_thread)
            download_thread->stop();
    }
    desktop_run->abandon();
    QDialog::closeEvent(event);
}
