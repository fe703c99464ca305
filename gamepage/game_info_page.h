#pragma once

#include "base/settings.h"

#include <QList>
#include <QPointer>
#include <QWidget>

class CoverPictureThread;
class DownloadDialog;
class GamingButton;
class GamingProgressBar;
class LinkExtractionThread;
struct CoverFetch;
class QImage;
class QLabel;
class QVBoxLayout;

// The page shown for one game: title, cover picture, fixed details and the
// "Download Game" button that starts a link extraction.
class GameInfoPage final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GameInfoPage)

public:
    GameInfoPage(const QString &game_name, const QString &game_url, const Settings &settings,
                 QWidget *parent = nullptr);
    ~GameInfoPage() override;

    void setup_ui();
    void apply_gaming_theme();
    void load_content_from_html();
    void go_back_to_search();
    void extract_links();
    void on_extraction_finished(bool success, const QStringList &links, const QString &error_message);

    QString game_name;
    QString game_url;
    const Settings settings;
    QVBoxLayout *main_layout = nullptr;
    QLabel *game_image = nullptr;
    QVBoxLayout *button_layout = nullptr;
    GamingButton *back_btn = nullptr;
    GamingButton *extract_btn = nullptr;
    GamingProgressBar *progress_bar = nullptr;
    QLabel *status_label = nullptr;
    // The extraction last started here; it deletes itself once its thread ends.
    QPointer<LinkExtractionThread> extraction_thread;
    // The cover load while its thread runs; it deletes itself once it ends.
    QPointer<CoverPictureThread> cover_thread;
    // The dialog opened last for this game; hidden when closed, kept until
    // the page goes.
    QPointer<DownloadDialog> download_dialog;

signals:
    // "Back to Search" was clicked; the window that holds the page decides.
    void back_requested();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void show_cover(const CoverFetch &cover);
    void show_picture(const QImage &image);
    void show_cover_failure(const QString &reason);
    QWidget *build_header();
    QWidget *build_cover();
    QWidget *build_details();
    void setup_keyboard_and_names();

    // The keyboard focus was on "Download Game" when the running extraction started.
    bool extract_btn_had_focus = false;

    bool cover_load_started = false;

    // Every extraction started here whose thread may still run.
    QList<QPointer<LinkExtractionThread>> started_threads;
};
