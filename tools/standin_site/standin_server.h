#pragma once

#include "site_plan.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <memory>

struct StandinOptions {
    qint64 rate = 0;               // bytes per second of each file transfer; 0 for no limit
    qint64 slow_rate = 256 * 1024; // bytes per second of a slow part, or `rate` if lower
    bool quiet = false;            // no request log on standard error
};

// A game's cover picture as PNG bytes. Called on the server's threads, one
// call at a time, once per game.
using CoverPainter = std::function<QByteArray(const StandinGame &game)>;

// The catalogue site and the file host on one loopback port. Pages are made
// per request.
class StandinServer final {
public:
    StandinServer(SitePlan plan, StandinOptions options, CoverPainter paint_cover);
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
