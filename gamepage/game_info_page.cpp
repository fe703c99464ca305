#include "gamepage/game_info_page.h"

#include "download/download_dialog.h"
#include "gamepage/cover_fetch.h"
#include "gamepage/cover_picture.h"
#include "gamepage/link_extraction.h"
#include "install/install_control.h"
#include "ui/colors.h"
#include "ui/gaming_button.h"
#include "ui/gaming_progress_bar.h"
#include "ui/keyboard.h"
#include "ui/message_box.h"
#include "ui/style.h"

#include <QDeadlineTimer>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

namespace {

QString panel_sheet(QLatin1StringView extra = {})
{
    return u"background-color: " % colors::panel % u"; border: 1px solid " % colors::border %
           u"; border-radius: 8px; margin: 6px;" % extra;
}

QString info_line_sheet()
{
    return u"color: " % colors::secondary_text % u"; font-size: 12px; padding: 4px 0;";
}

QString page_sheet()
{
    return window_base_rules() % u' ' % group_box_rules(6, 10, 12, 6) %
           u" QScrollArea { border: none; background: transparent; }"
           u" QScrollBar:vertical { background-color: " %
           colors::field %
           u"; width: 10px; border-radius: 5px; }"
           u" QScrollBar::handle:vertical { background-color: " %
           colors::border_strong %
           u"; border-radius: 5px; min-height: 24px; }"
           u" QScrollBar::handle:vertical:hover { background-color: " %
           colors::pressed % u"; }";
}

QLabel *info_line(const QString &text)
{
    auto *label = new QLabel(text);
    label->setStyleSheet(info_line_sheet());
    return label;
}

const QString requirements_text = QStringLiteral("\u2022 OS: Windows 10/11\n"
                                                 "\u2022 Processor: Intel i5 or equivalent\n"
                                                 "\u2022 Memory: 8 GB RAM\n"
                                                 "\u2022 Graphics: GTX 1060 or equivalent\n"
                                                 "\u2022 Storage: 50 GB available space");

constexpr int back_btn_maximum_width = 140;
constexpr int extraction_shutdown_wait_ms = 10'000;
// An aborted cover load ends within about a second.
constexpr int cover_shutdown_wait_ms = 3'000;

const QString warning_sign = QStringLiteral("\u26A0\uFE0F ");

} // namespace

GameInfoPage::GameInfoPage(const QString &game_name, const QString &game_url, const Settings &settings,
                           QWidget *parent)
    : QWidget(parent)
    , game_name(game_name)
    , game_url(game_url)
    , settings(settings)
{
    setup_ui();
    apply_gaming_theme();
    // 140 px holds "← Back to Search" only in narrow fonts; with the sheets'
    // padding and margin the button may widen to show its whole text.
    back_btn->ensurePolished();
    back_btn->setMaximumWidth(std::max(back_btn_maximum_width, back_btn->sizeHint().width()));
}

GameInfoPage::~GameInfoPage()
{
    // No result may reach this page once it is gone, and no thread object
    // may be destroyed while its thread runs: stop listening, abort, wait.
    for (const QPointer<LinkExtractionThread> &thread : std::as_const(started_threads)) {
        if (!thread)
            continue;
        disconnect(thread, nullptr, this, nullptr);
        thread->abort();
        // An aborted fetch ends within about a second; one that cannot end
        // in time is left to its own deleteLater.
        if (thread->wait(QDeadlineTimer(extraction_shutdown_wait_ms)))
            delete thread.data();
    }
    if (cover_thread) {
        disconnect(cover_thread, nullptr, this, nullptr);
        cover_thread->abort();
        if (cover_thread->wait(QDeadlineTimer(cover_shutdown_wait_ms)))
            delete cover_thread.data();
    }
}

void GameInfoPage::setup_ui()
{
    auto *page_layout = new QVBoxLayout(this);
    auto *scroll_area = new QScrollArea;
    scroll_area->setWidgetResizable(true);
    scroll_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    page_layout->addWidget(scroll_area);
    auto *content = new QWidget;
    main_layout = new QVBoxLayout(content);
    scroll_area->setWidget(content);

    main_layout->addWidget(build_header());
    auto *hero_widget = new QWidget;
    hero_widget->setStyleSheet(panel_sheet(QLatin1StringView(" padding: 16px;")));
    auto *hero_layout = new QHBoxLayout(hero_widget);
    hero_layout->addWidget(build_cover());
    hero_layout->addWidget(build_details());
    main_layout->addWidget(hero_widget);

    connect(back_btn, &QPushButton::clicked, this, &GameInfoPage::go_back_to_search);
    connect(extract_btn, &QPushButton::clicked, this, &GameInfoPage::extract_links);
    setup_keyboard_and_names();
    QTimer::singleShot(1000, this, &GameInfoPage::load_content_from_html);
}

QWidget *GameInfoPage::build_header()
{
    auto *header_widget = new QWidget;
    header_widget->setStyleSheet(panel_sheet());
    auto *header_layout = new QVBoxLayout(header_widget);
    auto *top_header = new QHBoxLayout;
    back_btn = new GamingButton(QStringLiteral("\u2190 Back to Search"), QStringLiteral("secondary"));
    back_btn->setMaximumWidth(back_btn_maximum_width);
    top_header->addWidget(back_btn);
    top_header->addStretch();
    header_layout->addLayout(top_header);
    auto *title = new QLabel(game_name);
    title->setTextFormat(Qt::PlainText); // a catalogue name, never markup
    title->setFont(segoe_ui(20, QFont::Medium));
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(u"color: " % colors::text % u"; margin: 8px; padding: 8px;");
    header_layout->addWidget(title);
    auto *subtitle = new QLabel(QStringLiteral("Download options"));
    subtitle->setFont(segoe_ui(12));
    subtitle->setAlignment(Qt::AlignCenter);
    subtitle->setStyleSheet(u"color: " % colors::muted_text % u"; margin-bottom: 12px;");
    header_layout->addWidget(subtitle);
    return header_widget;
}

QWidget *GameInfoPage::build_cover()
{
    auto *image_container = new QWidget;
    auto *image_layout = new QVBoxLayout(image_container);
    game_image = new QLabel;
    game_image->setTextFormat(Qt::PlainText); // failure texts carry server messages
    game_image->setWordWrap(false);
    game_image->setAlignment(Qt::AlignCenter);
    game_image->setMinimumSize(400, 250);
    game_image->setMaximumSize(500, 350);
    game_image->setStyleSheet(u"border: 1px solid " % colors::border %
                              u"; border-radius: 6px; background-color: " % colors::field % u";");
    QPixmap placeholder(400, 250);
    placeholder.fill(Qt::darkGray);
    game_image->setPixmap(placeholder);
    image_layout->addWidget(game_image);
    return image_container;
}

QWidget *GameInfoPage::build_details()
{
    auto *details_container = new QWidget;
    auto *details_layout = new QVBoxLayout(details_container);
    auto *info_group = new QGroupBox(QStringLiteral("Game Information"));
    info_group->setFont(segoe_ui(11, QFont::Medium));
    auto *info_layout = new QVBoxLayout(info_group);
    info_layout->addWidget(info_line(QStringLiteral("Genre: Action, Adventure, RPG")));
    info_layout->addWidget(info_line(QStringLiteral("Release Date: 2023")));
    info_layout->addWidget(info_line(QStringLiteral("Developer: Premium Studios")));
    details_layout->addWidget(info_group);
    auto *req_group = new QGroupBox(QStringLiteral("System Requirements"));
    req_group->setFont(segoe_ui(11, QFont::Medium));
    auto *req_layout = new QVBoxLayout(req_group);
    auto *req_text = new QLabel(requirements_text);
    req_text->setWordWrap(true);
    req_text->setStyleSheet(u"color: " % colors::muted_text % u"; font-size: 11px; padding: 8px 0;");
    req_layout->addWidget(req_text);
    details_layout->addWidget(req_group);
    button_layout = new QVBoxLayout;
    extract_btn = new GamingButton(QStringLiteral("Download Game"), QStringLiteral("primary"));
    extract_btn->setMinimumHeight(44);
    button_layout->addWidget(extract_btn);
    progress_bar = new GamingProgressBar;
    progress_bar->hide();
    button_layout->addWidget(progress_bar);
    status_label = new QLabel(QStringLiteral("Ready to download your game"));
    status_label->setTextFormat(Qt::PlainText);
    status_label->setAlignment(Qt::AlignCenter);
    status_label->setStyleSheet(u"color: " % colors::muted_text %
                                u"; font-size: 12px; padding: 8px 0; text-align: center;");
    button_layout->addWidget(status_label);
    details_layout->addLayout(button_layout);
    return details_container;
}

void GameInfoPage::setup_keyboard_and_names()
{
    // Tab goes from button to button; the scroll area follows the focus.
    findChild<QScrollArea *>()->setFocusPolicy(Qt::NoFocus);
    press_on_return(back_btn);
    press_on_return(extract_btn);
    for (const QKeySequence &keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::ALT | Qt::Key_Left)}) {
        auto *back = new QShortcut(keys, this);
        back->setContext(Qt::WidgetWithChildrenShortcut);
        connect(back, &QShortcut::activated, this, &GameInfoPage::go_back_to_search);
    }
    back_btn->setAccessibleName(QStringLiteral("Back to Search"));
    game_image->setAccessibleName(u"Cover of " % game_name);
    progress_bar->setAccessibleName(QStringLiteral("Extracting download links"));
    status_label->setAccessibleDescription(QStringLiteral("Status"));
}

void GameInfoPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    extract_btn->setFocus(Qt::OtherFocusReason);
}

void GameInfoPage::apply_gaming_theme()
{
    setStyleSheet(page_sheet());
}

void GameInfoPage::go_back_to_search()
{
    emit back_requested();
}

void GameInfoPage::show_cover_failure(const QString &reason)
{
    game_image->setText(warning_sign % u"Failed to load image: " % reason);
    // The name stays "Cover of {game}"; a screen reader reads why it is missing.
    game_image->setAccessibleDescription(game_image->text());
}

void GameInfoPage::load_content_from_html()
{
    if (cover_load_started)
        return;
    cover_load_started = true;
    // Read at the screen's own density; the thread is told the size in
    // device pixels before it starts.
    const qreal ratio = game_image->devicePixelRatioF();
    auto *thread = new CoverPictureThread(game_url, cover_box * ratio, ratio);
    cover_thread = thread;
    // Only Qt's own types cross the queue: a type of ours would be copied
    // there by code that ThreadSanitizer sees on one side only.
    connect(thread, &CoverPictureThread::picture_read, this, &GameInfoPage::show_picture);
    connect(thread, &CoverFetchThread::no_image_found, this, [this] {
        show_cover({CoverFetch::Outcome::NoImage, QByteArray(), QString()});
    });
    connect(thread, &CoverFetchThread::fetch_failed, this, [this](const QString &reason) {
        show_cover({CoverFetch::Outcome::Failed, QByteArray(), reason});
    });
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

void GameInfoPage::show_cover(const CoverFetch &cover)
{
    switch (cover.outcome) {
    case CoverFetch::Outcome::NoImage:
        game_image->setText(warning_sign % u"No image found in HTML");
        game_image->setAccessibleDescription(game_image->text());
        return;
    case CoverFetch::Outcome::Failed:
        show_cover_failure(cover.reason);
        return;
    case CoverFetch::Outcome::Picture:
        // Read on the cover's thread; it arrives through show_picture.
        return;
    }
}

void GameInfoPage::show_picture(const QImage &image)
{
    // Already at the shown size and the screen's density: only a copy here.
    game_image->setPixmap(QPixmap::fromImage(image));
}

void GameInfoPage::extract_links()
{
    // While the batch or install started in this game's dialog runs, that
    // dialog comes back: a second one would start a second over the same parts.
    if (download_dialog && (download_dialog->batch_running() || download_dialog->external_task_running())) {
        download_dialog->exec();
        return;
    }
    extract_btn_had_focus = extract_btn->hasFocus();
    extract_btn->setEnabled(false);
    progress_bar->show();
    progress_bar->setRange(0, 0);
    status_label->setText(QStringLiteral("Extracting download links from webpage..."));

    auto *thread = new LinkExtractionThread(game_url, settings.file_host_domain);
    extraction_thread = thread;
    started_threads.removeAll(nullptr);
    started_threads.append(thread);
    connect(thread, &LinkExtractionThread::finished, this, &GameInfoPage::on_extraction_finished);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

void GameInfoPage::on_extraction_finished(bool success, const QStringList &links,
                                          const QString &error_message)
{
    progress_bar->hide();
    extract_btn->setEnabled(true);
    // Disabling moved the focus away; the keyboard user gets it back here,
    // where it returns to after the dialog or box below.
    if (std::exchange(extract_btn_had_focus, false))
        extract_btn->setFocus(Qt::OtherFocusReason);
    if (!success) {
        status_label->setText(QStringLiteral("Error occurred while extracting links"));
        show_message_box(this, QMessageBox::Critical, QStringLiteral("Error"),
                         u"Failed to extract links:\n" % error_message);
        return;
    }
    if (links.isEmpty()) {
        status_label->setText(QStringLiteral("No download links found"));
        show_message_box(this, QMessageBox::Warning, QStringLiteral("No Links"),
                         QStringLiteral("No download links were found for this game."));
        return;
    }
    status_label->setText(QStringLiteral("Found %1 download links!").arg(links.size()));
    // A child of this page, hidden when closed and never deleted before the
    // page: a batch still running in it keeps a live dialog to report to.
    auto *dialog = new DownloadDialog(game_name, links, settings.file_host_domain, this);
    new InstallControl(dialog);
    download_dialog = dialog;
    dialog->exec();
}
