#include "app/game_search_app.h"
#include "app/startup.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    return run_application([] { return std::make_unique<GameSearchApp>(); });
}
