/*
 * Chooses the event loop before QApplication exists, then gives run_application() a factory for
 * the main window.
 */
#include "app/game_search_app.h"
#include "app/startup.h"
#include "net/http_client.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    net::global_init();
    select_event_loop();
    QApplication app(argc, argv);
    return run_application(
        [](const Settings &settings) { return std::make_unique<GameSearchApp>(settings); });
}
