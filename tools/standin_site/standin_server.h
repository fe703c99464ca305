#pragma once

#include "site_plan.h"

#include <QString>
#include <QtGlobal>

#include <memory>

struct StandinOptions {
    qint64 rate = 0;    // bytes per second of each file transfer; 0 for no limit
    bool quiet = false; // no request log on standard error
};

// The catalogue site and the file host on one loopback port. Pages are made
// per request; pictures are drawn on the thread of the QGuiApplication,
// which has to run its event loop meanwhile.
class StandinServer final {
public:
    StandinServer(SitePlan plan, StandinOptions options);
    ~StandinServer();
    Q_DISABLE_COPY_MOVE(StandinServer)

    // Binds 127.0.0.1 at `port`, or at a free port when it is 0. Returns the
    // bound port, or -1.
    int bind(int port);
    // Serves on a thread of its own. Should the server end by itself, the
    // application's event loop is told to end with status 1.
    void start();

    // "http://127.0.0.1:{port}", the root of both parties.
    QString origin() const;
    // "127.0.0.1:{port}", the text every file-host link contains.
    QString file_host_domain() const;

private:
    struct State;
    std::unique_ptr<State> state;
};
