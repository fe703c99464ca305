#include "app/startup.h"

#include "base/error.h"
#include "base/settings.h"
#include "net/http_client.h"
#include "ui/message_box.h"
#include "ui/style.h"
#include "ui/theme.h"

#include <QApplication>
#include <QStyleFactory>
#include <QTimer>
#include <QWidget>

#include <exception>

namespace {

int startup_failed(std::unique_ptr<QWidget> &window, const QString &message)
{
    window.reset();
    show_message_box(nullptr, QMessageBox::Critical, QStringLiteral("Startup Error"),
                     u"Failed to start application:\n" % message);
    return 1;
}

// Whether select_event_loop() set QT_NO_GLIB, rather than the user.
bool event_loop_variable_set = false;

// Qt reads the variable when it makes the event dispatcher, once the
// QApplication is built; after that it would only pass on to every program
// started from here (the browser among them).
void forget_event_loop_choice()
{
    if (!event_loop_variable_set)
        return;
    qunsetenv("QT_NO_GLIB");
    event_loop_variable_set = false;
}

} // namespace

void select_event_loop()
{
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) {
        qputenv("QT_NO_GLIB", "1");
        event_loop_variable_set = true;
    }
}

void configure_application()
{
    QApplication::setApplicationName(QString::fromUtf8(app_name));
    QApplication::setApplicationVersion(QString::fromUtf8(app_version));
    QApplication::setOrganizationName(QString::fromUtf8(organization_name));
    // Lets desktops match the window to its installed entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.plenvik.Vexlo"));
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(dark_palette());
    register_font_substitutes();
}

QString welcome_text(const QString &website_url)
{
    return u"Welcome to " % QString::fromUtf8(app_name) % u" v" % QString::fromUtf8(app_version) %
           u"!\n\nSearch for games by typing in the search box\nClick on a game to view download options\n"
           u"Select files and start downloading\n\nEnjoy gaming!\nVisit " %
           website_url % u" for more information.";
}

int run_application(const WindowFactory &make_window)
{
    forget_event_loop_choice();
    configure_application();

    std::unique_ptr<QWidget> window;
    try {
        const Settings settings = Settings::from_environment();
        window = make_window(settings);
        window->show();
        QWidget *parent = window.get();
        const QString text = welcome_text(settings.website_url);
        QTimer::singleShot(1000, parent, [parent, text] {
            show_message_box(parent, QMessageBox::Information, QStringLiteral("Welcome!"), text);
        });
    } catch (const Error &error) {
        return startup_failed(window, error.message());
    } catch (const std::exception &error) {
        return startup_failed(window, QString::fromUtf8(error.what()));
    } catch (...) {
        return startup_failed(window, QStringLiteral("unknown error"));
    }
    const int status = QApplication::exec();
    // Quitting: every transfer still under way ends now, then the windows
    // wait for their threads as they are destroyed. Partial files stay.
    net::abort_all_transfers();
    window.reset();
    return status;
}
