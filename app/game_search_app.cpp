/*
 * Builds the main window's search page and moves the user between it and the game pages. The
 * constructor creates the widgets, styles them and loads the catalogue, falling back to sample
 * games when that fails. Text changes in the search field then flow through update_suggestions(),
 * which looks up the query in suggestion_index and fills the list with items carrying a name and a
 * catalogue path. A click, a double click or Return hands such an item to show_game_info(), which
 * puts a new page on the stack; the page's back signal leads to show_search_page(). The two event
 * filter classes handle the keys and the rest of a double click.
 */
#include "app/game_search_app.h"

#include "base/settings.h"
#include "catalogue/catalogue_file.h"
#include "catalogue/display_name.h"
#include "gamepage/game_info_page.h"
#include "ui/colors.h"
#include "ui/gaming_button.h"
#include "ui/keyboard.h"
#include "ui/message_box.h"
#include "ui/plain_tooltip_delegate.h"
#include "ui/style.h"

#include <QApplication>
#include <QDesktopServices>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>

namespace {

QString heading_sheet()
{
    // The % chain yields a string builder, which the QString return type turns into one string
    // with a single allocation.
    return u"color: " % colors::text % u"; margin: 16px 0; padding: 16px; background-color: " %
           colors::panel % u"; border: 1px solid " % colors::border % u"; border-radius: 8px;";
}

QString subtitle_sheet()
{
    return u"color: " % colors::muted_text % u"; margin-bottom: 16px;";
}

QString search_field_sheet()
{
    return u"QLineEdit { padding: 10px 14px; font-size: 13px; background-color: " % colors::field %
           u"; border: 1px solid " % colors::border % u"; border-radius: 6px; color: " % colors::text %
           u"; } QLineEdit:focus { border-color: " % colors::accent %
           u"; } QLineEdit::placeholder { color: " % colors::pressed % u"; }";
}

QString suggestion_list_sheet()
{
    return u"QListWidget { background-color: " % colors::field % u"; border: 1px solid " % colors::border %
           u"; border-radius: 6px; font-size: 13px; color: " % colors::text %
           u"; } QListWidget::item { padding: 10px 12px; border-bottom: 1px solid " % colors::border %
           u"; } QListWidget::item:hover { background-color: " % colors::border %
           u"; } QListWidget::item:selected { background-color: " % colors::accent % u"; color: " %
           colors::on_accent % u"; }";
}

QString status_sheet()
{
    return u"color: " % colors::muted_text % u"; font-size: 12px; padding: 8px 0; margin: 4px 0;";
}

QString window_sheet()
{
    return window_base_rules() % u' ' % group_box_rules(8, 12, 14, 8);
}

// The application's name over a line on what it does.
void add_page_title(QVBoxLayout *layout)
{
    auto *heading = new QLabel(QString::fromUtf8(app_name));
    heading->setFont(segoe_ui(20, QFont::Medium));
    heading->setAlignment(Qt::AlignCenter);
    heading->setStyleSheet(heading_sheet());
    layout->addWidget(heading);

    auto *subtitle = new QLabel(QStringLiteral("Search and download games"));
    subtitle->setFont(segoe_ui(12));
    subtitle->setAlignment(Qt::AlignCenter);
    subtitle->setStyleSheet(subtitle_sheet());
    layout->addWidget(subtitle);
}

// The keyboard road between the search field and its suggestions: Down and
// Up go from the field into the list, Return opens a suggestion, Escape and
// typing go back to the field.
class SearchKeys final : public QObject {
public:
    // The field and the list must both exist by now, as the filter goes onto each of them. The
    // window is also the QObject parent, so it deletes this object.
    explicit SearchKeys(GameSearchApp *window)
        : QObject(window)
        , window(window)
    {
        window->search_input->installEventFilter(this);
        window->suggestion_list->installEventFilter(this);
    }

protected:
    // Returning true ends the key's journey here; false lets the watched widget handle it as
    // usual.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        auto *key = static_cast<QKeyEvent *>(event);
        if (watched == window->search_input)
            return field_key(key);
        if (watched == window->suggestion_list)
            return list_key(key);
        return false;
    }

private:
    static bool is_return(const QKeyEvent *key)
    {
        return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    }

    bool field_key(QKeyEvent *key)
    {
        QListWidget *list = window->suggestion_list;
        // Down enters the list at its top and Up at its bottom: with 5 suggestions, Up selects row
        // 4. An empty list leaves both keys to the field, so the focus cannot get stuck in a list
        // without rows.
        if ((key->key() == Qt::Key_Down || key->key() == Qt::Key_Up) && list->count() > 0) {
            list->setCurrentRow(key->key() == Qt::Key_Down ? 0 : list->count() - 1);
            list->setFocus(Qt::OtherFocusReason);
            return true;
        }
        // Return needs no selection: from the field it takes the first suggestion.
        if (is_return(key) && list->count() > 0) {
            open(list->item(0), key);
            return true;
        }
        return false;
    }

    bool list_key(QKeyEvent *key)
    {
        QListWidget *list = window->suggestion_list;
        // Return is consumed even when no row is current, so the list never handles it itself.
        if (is_return(key)) {
            if (list->currentItem())
                open(list->currentItem(), key);
            return true;
        }
        // Up leaves the list only from its top row. currentRow() is -1 when no row is current,
        // which <= 0 covers as well.
        if (key->key() == Qt::Key_Escape || (key->key() == Qt::Key_Up && list->currentRow() <= 0)) {
            window->search_input->setFocus(Qt::OtherFocusReason);
            return true;
        }
        // Typing goes on editing the search text, not the list's own
        // search for an item.
        const bool typed = !key->text().isEmpty() && key->text().at(0).isPrint() &&
                           !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
        // Backspace and Delete produce no printable text, so they have to be named apart from the
        // typed characters.
        if (typed || key->key() == Qt::Key_Backspace || key->key() == Qt::Key_Delete) {
            // This focus reason leaves the field's cursor and selection alone, whereas tabbing
            // into a line edit selects its whole text and the next character would replace it.
            window->search_input->setFocus(Qt::OtherFocusReason);
            // Passes on the same key, so the stroke that moved the focus also edits the text. It
            // goes through this filter again, where field_key() lets it through.
            QCoreApplication::sendEvent(window->search_input, key);
            return true;
        }
        return false;
    }

    // Does nothing for a repeated key, yet both callers still consume it, so the repeats do not
    // reach the widgets either.
    void open(QListWidgetItem *item, const QKeyEvent *key)
    {
        // A held key opens one page, not one per repeat.
        if (key->isAutoRepeat())
            return;
        // The page's focused button shows its ring to a keyboard user.
        window->setAttribute(Qt::WA_KeyboardFocusChange);
        window->show_game_info(item);
    }

    GameSearchApp *window;
};

} // namespace

// A click on a suggestion opens its page on release, so the second press of
// a double click lands on whatever of the page lies under the pointer.
// Armed by that click, this swallows the double click that Qt makes of the
// next press (delivered to widgets in place of that press) and its release;
// any other press disarms it.
class DoubleClickGuard final : public QObject {
public:
    using QObject::QObject;

    // The flag stays true after a swallowed double click, so it is reset here; otherwise the next
    // plain release would be swallowed. Arming twice is harmless, since Qt keeps a filter object
    // only once per watched object.
    void arm()
    {
        swallowing_release = false;
        qApp->installEventFilter(this);
    }

protected:
    // Installed on the application, this sees the events of all its widgets, and so only stays
    // installed until the next press is dealt with. A full double click runs: press, release (page
    // opens, guard armed), double click (swallowed), release (swallowed, filter removed).
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Windows receive the press of a double click too; widgets do not.
        if (!watched->isWidgetType())
            return false;
        switch (event->type()) {
        case QEvent::MouseButtonDblClick:
            swallowing_release = true;
            return true;
        case QEvent::MouseButtonRelease:
            // A release with no swallowed double click before it passes, and the guard stays
            // armed.
            if (!swallowing_release)
                return false;
            qApp->removeEventFilter(this);
            return true;
        // An ordinary press starts a new click, which the page must receive, so the guard steps
        // aside and lets it through.
        case QEvent::MouseButtonPress:
            qApp->removeEventFilter(this);
            return false;
        default:
            return false;
        }
    }

private:
    bool swallowing_release = false;
};

// The order matters: setup_ui() creates search_input and status_label, which apply_gaming_theme()
// and load_game_data() then use without a null check.
GameSearchApp::GameSearchApp(const Settings &settings)
    : settings(settings)
{
    setWindowTitle(QString::fromUtf8(app_name));
    setGeometry(250, 200, 1000, 800);
    setMinimumSize(1000, 800);
    games.clear();
    game_names.clear();
    setup_ui();
    apply_gaming_theme();
    load_game_data();
}

void GameSearchApp::setup_ui()
{
    auto *layout = new QVBoxLayout(this);
    stacked_widget = new QStackedWidget;
    layout->addWidget(stacked_widget);
    create_search_page();
}

// The widgets are made without a parent; the layouts give them one, so search_page owns them.
// Signals are connected only after the groups and the status line have set the member pointers.
void GameSearchApp::create_search_page()
{
    search_page = new QWidget;
    auto *layout = new QVBoxLayout(search_page);
    add_page_title(layout);
    layout->addWidget(create_search_group());
    layout->addWidget(create_results_group());
    layout->addWidget(create_status_line());
    layout->addLayout(create_button_row());
    connect_search_page();
    stacked_widget->addWidget(search_page);
}

QGroupBox *GameSearchApp::create_search_group()
{
    auto *search_group = new QGroupBox(QStringLiteral("Game Search"));
    search_group->setFont(segoe_ui(11, QFont::Medium));
    auto *search_layout = new QVBoxLayout(search_group);
    search_input = new QLineEdit;
    search_input->setPlaceholderText(QStringLiteral("Type game name (e.g. cyberpunk, witcher, gta)"));
    search_input->setFont(segoe_ui(12));
    search_input->setMinimumHeight(42);
    search_input->setStyleSheet(search_field_sheet());
    search_layout->addWidget(search_input);
    // Screen readers name each control by the title of its group.
    search_input->setAccessibleName(search_group->title());
    return search_group;
}

QGroupBox *GameSearchApp::create_results_group()
{
    auto *results_group = new QGroupBox(QStringLiteral("Search Results"));
    results_group->setFont(segoe_ui(11, QFont::Medium));
    auto *results_layout = new QVBoxLayout(results_group);
    suggestion_list = new QListWidget;
    suggestion_list->setStyleSheet(suggestion_list_sheet());
    results_layout->addWidget(suggestion_list);
    suggestion_list->setAccessibleName(results_group->title());
    return results_group;
}

QLabel *GameSearchApp::create_status_line()
{
    status_label = new QLabel(QStringLiteral("Ready to search for games"));
    status_label->setTextFormat(Qt::PlainText); // shows the user's typing
    status_label->setStyleSheet(status_sheet());
    // Named by its own text, whose every change Qt reports to screen readers.
    status_label->setAccessibleDescription(QStringLiteral("Search status"));
    return status_label;
}

QHBoxLayout *GameSearchApp::create_button_row()
{
    auto *button_row = new QHBoxLayout;
    auto *about_btn = new GamingButton(QStringLiteral("About"), QStringLiteral("secondary"));
    connect(about_btn, &QPushButton::clicked, this, &GameSearchApp::show_about);
    press_on_return(about_btn);
    button_row->addWidget(about_btn);
    auto *website_btn = new GamingButton(QStringLiteral("Visit Website"), QStringLiteral("secondary"));
    connect(website_btn, &QPushButton::clicked, this, &GameSearchApp::open_website);
    press_on_return(website_btn);
    button_row->addWidget(website_btn);
    return button_row;
}

// Needs search_input and suggestion_list to exist. A click goes through open_on_click(), which
// arms the guard, while a double click goes straight to show_game_info().
void GameSearchApp::connect_search_page()
{
    connect(search_input, &QLineEdit::textChanged, this, &GameSearchApp::update_suggestions);
    double_click_guard = new DoubleClickGuard(this);
    connect(suggestion_list, &QListWidget::itemClicked, this, &GameSearchApp::open_on_click);
    // A double click whose first click did not open a page, as on the gap
    // between two suggestions.
    connect(suggestion_list, &QListWidget::itemDoubleClicked, this, &GameSearchApp::show_game_info);
    // Catalogue paths are outside text: their tooltips must not render as markup.
    suggestion_list->setItemDelegate(new PlainToolTipDelegate(suggestion_list));
    // No pointer is kept: the constructor installs the filter and the window owns the object.
    new SearchKeys(this);
}

void GameSearchApp::apply_gaming_theme()
{
    setStyleSheet(window_sheet());
    // Qt 6.4 draws a line edit's placeholder in the palette's colour whatever
    // the sheet says; set after the sheet, which replaces the palette.
    search_input->ensurePolished();
    QPalette field_palette = search_input->palette();
    field_palette.setColor(QPalette::All, QPalette::PlaceholderText, QColor(colors::pressed));
    search_input->setPalette(field_palette);
}

// Only the loaded case returns. The other three report the problem and break out to
// create_sample_data(), so the search still has games to work on; that call also replaces the
// status text set here.
void GameSearchApp::load_game_data()
{
    const QString path = resource_path(QStringLiteral("game_list.json"));
    CatalogueOutcome outcome = read_catalogue(path);
    switch (outcome.kind) {
    case CatalogueOutcome::Kind::loaded:
        // Each step feeds on the one before: names come from games, the index from the names.
        // update_suggestions() uses one position for both games and game_names, so they must be
        // replaced together.
        games = std::move(outcome.games);
        game_names = display_names(games);
        suggestion_index = SuggestionIndex(game_names);
        status_label->setText(u"Loaded " % QString::number(games.size()) % u" games from database");
        return;
    case CatalogueOutcome::Kind::missing:
        status_label->setText(QStringLiteral("Game database not found - Please add game_list.json"));
        show_message_box(this, QMessageBox::Warning, QStringLiteral("Database Missing"),
                         u"The game database file '" % path %
                             u"' was not found.\nPlease ensure the file exists in the same directory.");
        break;
    case CatalogueOutcome::Kind::syntax_error:
        status_label->setText(QStringLiteral("Invalid JSON file format"));
        show_message_box(this, QMessageBox::Critical, QStringLiteral("JSON Error"),
                         u"Error parsing the game database:\n" % outcome.error);
        break;
    case CatalogueOutcome::Kind::load_error:
        status_label->setText(QStringLiteral("Error loading database"));
        show_message_box(this, QMessageBox::Critical, QStringLiteral("Load Error"),
                         u"Error loading game database:\n" % outcome.error);
        break;
    }
    create_sample_data();
}

// Replaces all three parts of the catalogue together, as loading does. The count in the status
// text is a literal and must be kept in step with sample_catalogue().
void GameSearchApp::create_sample_data()
{
    games = sample_catalogue();
    game_names = display_names(games);
    suggestion_index = SuggestionIndex(game_names);
    status_label->setText(QStringLiteral("Using sample game data (10 games)"));
}

QString GameSearchApp::extract_name(const QString &url_path)
{
    return display_name(url_path);
}

// Runs on every change of the field's text and rebuilds the list from nothing. clear() deletes the
// old items, so no item pointer may be kept across a call.
void GameSearchApp::update_suggestions(const QString &text)
{
    suggestion_list->clear();
    if (text.trimmed().isEmpty()) {
        status_label->setText(QStringLiteral("Ready to search for games"));
        return;
    }
    // game_names is a public member and can change without its index, so the index is made anew
    // when it no longer belongs to the list.
    if (!suggestion_index.indexes(game_names))
        suggestion_index = SuggestionIndex(game_names);
    // Rows come from matches.shown but the status line reports matches.total, so the list may hold
    // fewer rows than the number given.
    const SuggestionIndex::Matches matches = suggestion_index.find(search_query(text), 30);
    if (matches.total == 0) {
        status_label->setText(u"No games found matching '" % text % u"'");
        return;
    }
    for (const qsizetype index : matches.shown) {
        // Guards against fewer games than names: with 10 games and 12 names, position 11 gets an
        // empty path instead of reading past the end.
        const QString path = index < games.size() ? games.at(index).name : QString();
        auto *item = new QListWidgetItem(game_names.at(index));
        // The path travels with the item, so show_game_info() needs no lookup by row or name.
        item->setData(Qt::UserRole, path);
        item->setToolTip(u"Path: " % path);
        suggestion_list->addItem(item);
    }
    status_label->setText(u"Found " % QString::number(matches.total) % u" games matching '" % text % u"'");
}

// The field's text is not altered, so textChanged stays silent and the earlier suggestions remain
// listed.
void GameSearchApp::show_search_page()
{
    stacked_widget->setCurrentWidget(search_page);
    // Ready for a new search: typing replaces the old text.
    search_input->setFocus(Qt::OtherFocusReason);
    search_input->selectAll();
}

QString game_page_address(const QString &game_path, const QString &catalogue_base_url)
{
    if (game_path.startsWith(u"http"))
        return game_path;
    // Drops every leading slash, since Settings::validate() makes the base end with one: "//a/b"
    // gives leading = 2 and adds "a/b". An empty path yields the base address itself.
    qsizetype leading = 0;
    while (leading < game_path.size() && game_path[leading] == u'/')
        ++leading;
    return catalogue_base_url + game_path.mid(leading);
}

// The item must not be null; the key handler checks that before calling. Name and path are copied
// out first, so the page does not depend on the item, which the next text change deletes. Each
// call builds a new page.
void GameSearchApp::show_game_info(QListWidgetItem *item)
{
    const QString game_name = item->text();
    const QString game_path = item->data(Qt::UserRole).toString();
    auto *page = new GameInfoPage(game_name, game_page_address(game_path, settings.catalogue_base_url),
                                  settings, this);
    connect(page, &GameInfoPage::back_requested, this, &GameSearchApp::show_search_page);
    // The stack takes over as the page's parent, in place of the window passed to the constructor.
    stacked_widget->addWidget(page);
    stacked_widget->setCurrentWidget(page);
    // The label sits on the search page, so this text is seen once the user comes back.
    status_label->setText(u"Viewing details for: " % game_path);
}

// Only mouse clicks arm the guard; pages opened by key or double click have no second press to
// swallow.
void GameSearchApp::open_on_click(QListWidgetItem *item)
{
    show_game_info(item);
    double_click_guard->arm();
}

// Escaping covers double quotes too, so a website address cannot end the href attribute early. The
// version is a constant from settings.h and goes in as it is.
QString about_text(const QString &website_url, const QString &developer_credit)
{
    const QString version = QString::fromUtf8(app_version);
    const QString site = website_url.toHtmlEscaped();
    return u"<h2>" % QString::fromUtf8(app_name).toHtmlEscaped() % u" v" % version % u"</h2>" %
           u"<p>Download your favorite games with style!</p>" % u"<p>website: <a href=\"" % site % u"\">" %
           site % u"</a></p>" % u"<p><b>Developer:</b> " % developer_credit.toHtmlEscaped() % u"</p>" %
           u"<p><b>Version:</b> " % version % u"</p>" % u"<p>Made with love \u2764\uFE0F</p>";
}

void GameSearchApp::show_about()
{
    // Without a parent the box does not inherit the window's style sheet. exec() blocks until it
    // is closed, so a local object is enough.
    QMessageBox box;
    box.setWindowTitle(u"About " % QString::fromUtf8(app_name));
    box.setTextFormat(Qt::RichText);
    box.setText(about_text(settings.website_url, settings.developer_credit));
    box.setIcon(QMessageBox::Information);
    // Makes the link reachable by mouse and keyboard and the text selectable.
    box.setTextInteractionFlags(Qt::TextBrowserInteraction);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

// Settings::validate() does not look at the website address, so a bad one is first noticed here
// and shown to the user to copy.
void GameSearchApp::open_website()
{
    const QString &address = settings.website_url;
    const QUrl url(address, QUrl::StrictMode);
    // A bare host name parses as a valid relative path, so isValid() alone would let it pass; it
    // has no errorString() either, hence the separate reason text.
    if (!url.isValid() || url.isRelative()) {
        const QString reason =
            url.isValid() ? QStringLiteral("The address has no scheme") : url.errorString();
        show_message_box(this, QMessageBox::Warning, QStringLiteral("Error"),
                         u"Failed to open website:\n" % reason % u"\n\nPlease visit: " % address);
        return;
    }
    // A false answer only means no browser took the address; nothing to show.
    QDesktopServices::openUrl(url);
}
