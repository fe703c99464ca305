#pragma once

#include "base/settings.h"
#include "catalogue/game_record.h"
#include "catalogue/suggestion_index.h"

#include <QWidget>

class DoubleClickGuard;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QStackedWidget;

// The main window: a page stack whose first page is the search page.
class GameSearchApp final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GameSearchApp)

public:
    explicit GameSearchApp(const Settings &settings);

    void setup_ui();
    void create_search_page();
    void apply_gaming_theme();
    void load_game_data();
    void create_sample_data();
    static QString extract_name(const QString &url_path);
    void update_suggestions(const QString &text);
    void show_search_page();
    void show_game_info(QListWidgetItem *item);
    void open_on_click(QListWidgetItem *item);
    void show_about();
    void open_website();

    const Settings settings;
    QList<GameRecord> games;
    QStringList game_names;
    SuggestionIndex suggestion_index; // game_names prepared for searching
    QStackedWidget *stacked_widget = nullptr;
    QWidget *search_page = nullptr;
    QLineEdit *search_input = nullptr;
    QListWidget *suggestion_list = nullptr;
    QLabel *status_label = nullptr;

private:
    // The parts of the search page below its title, then its signals.
    QGroupBox *create_search_group();
    QGroupBox *create_results_group();
    QLabel *create_status_line();
    QHBoxLayout *create_button_row();
    void connect_search_page();

    // Swallows the rest of a double click whose first click opened a page.
    DoubleClickGuard *double_click_guard = nullptr;
};

// The address of a game's catalogue page: an address given in full as it
// is, otherwise the path without its leading "/" behind the base address.
QString game_page_address(const QString &game_path, const QString &catalogue_base_url);

// The about box's rich text, with the settings escaped for HTML.
QString about_text(const QString &website_url, const QString &developer_credit);
