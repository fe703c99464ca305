#include "standin_server.h"

#include "part_body.h"
#include "site_pages.h"

#include <QCoreApplication>
#include <QHash>
#include <QSet>

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

namespace {

constexpr qint64 piece_size = 64 * 1024;

std::string to_std(const QByteArray &bytes)
{
    return std::string(bytes.constData(), size_t(bytes.size()));
}

void send_html(httplib::Response &response, const QByteArray &html, int status = 200)
{
    response.status = status;
    response.set_content(to_std(html), "text/html; charset=utf-8");
}

void send_text(httplib::Response &response, int status, const char *text)
{
    response.status = status;
    response.set_content(text, "text/plain; charset=utf-8");
}

// The bytes of a part body that one answer sends.
struct Span {
    qint64 first = 0;
    qint64 length = 0;
};

// Sets the status and range headers for the request's Range header, if any.
// Returns the bytes to send, or nullopt when the answer is complete without
// a body (416, or nothing to send).
std::optional<Span> answer_range_header(const httplib::Request &request, qint64 size,
                                        httplib::Response &response)
{
    const RangeAnswer range =
        request.has_header("Range") ? answer_range(request.get_header_value("Range"), size) : RangeAnswer{};
    Span span{0, size};
    switch (range.kind) {
    case RangeAnswer::Kind::whole:
        response.status = 200;
        break;
    case RangeAnswer::Kind::partial:
        response.status = 206;
        span = {range.first, range.last - range.first + 1};
        response.set_header("Content-Range", "bytes " + std::to_string(range.first) + '-' +
                                                 std::to_string(range.last) + '/' + std::to_string(size));
        break;
    case RangeAnswer::Kind::unsatisfiable:
        response.status = 416;
        response.set_header("Content-Range", "bytes */" + std::to_string(size));
        response.set_content("", "application/octet-stream");
        return std::nullopt;
    }
    if (span.length == 0) {
        response.set_content("", "application/octet-stream");
        return std::nullopt;
    }
    return span;
}

// Streams the span of the part at `rate` bytes per second (0: no limit);
// with cut_at >= 0 the connection is dropped after that many bytes.
void send_body(const StandinPart &part, Span span, qint64 rate, qint64 cut_at, httplib::Response &response)
{
    using Clock = std::chrono::steady_clock;
    const qint64 first = span.first;
    const qint64 piece = rate > 0 ? std::clamp<qint64>(rate / 10, 1, piece_size) : piece_size;
    auto started = std::make_shared<Clock::time_point>();
    const auto provide = [part, first, rate, piece, cut_at, started](size_t offset, size_t remaining,
                                                                     httplib::DataSink &sink) {
        // Returning false drops the connection while Content-Length promises more.
        if (cut_at >= 0 && qint64(offset) >= cut_at)
            return false;
        if (offset > 0 && rate > 0)
            std::this_thread::sleep_until(*started +
                                          std::chrono::microseconds(qint64(offset) * 1'000'000 / rate));
        char buffer[piece_size];
        qint64 count = std::min<qint64>(piece, qint64(remaining));
        if (cut_at >= 0)
            count = std::min(count, cut_at - qint64(offset));
        read_part(part, first + qint64(offset), buffer, count);
        // The game's first read works out its set's checksums, which takes a
        // while on large sets; the pace is kept from after it, not caught up.
        if (offset == 0)
            *started = Clock::now();
        return sink.write(buffer, size_t(count));
    };
    response.set_content_provider(size_t(span.length), "application/octet-stream", provide);
}

} // namespace

struct StandinServer::State {
    State(SitePlan plan, StandinOptions options, CoverPainter paint_cover)
        : plan(std::move(plan))
        , options(options)
        , paint_cover(std::move(paint_cover))
    {}

    SitePlan plan;
    StandinOptions options;
    CoverPainter paint_cover;
    httplib::Server server;
    std::thread thread;
    std::atomic<bool> stopping = false;
    int port = -1;
    QString origin;
    std::string referer; // the one the file host accepts

    std::mutex cover_mutex;
    QHash<QString, QByteArray> covers;

    std::mutex cut_mutex;
    QSet<QByteArray> cut_parts; // cut_once parts whose one cut request has begun

    void answer(const httplib::Request &request, httplib::Response &response);
    void serve_part(const StandinPart &part, const httplib::Request &request, httplib::Response &response);
    // Bytes of an answer of `length` sent before its connection is dropped; -1 for all.
    qint64 cut_point(const StandinPart &part, qint64 length);
    qint64 part_rate(const StandinPart &part) const;
    QByteArray cover(const StandinGame &game);
};

void StandinServer::State::answer(const httplib::Request &request, httplib::Response &response)
{
    // The library would slice any answer for a Range header on its own; only
    // part bodies honour ranges, and they do it themselves. The request
    // object is not const inside the library.
    const_cast<httplib::Request &>(request).ranges.clear();

    const QString path = QString::fromStdString(request.path);
    if (path == u"/")
        return send_html(response, index_page(plan));

    if (path.startsWith(u"/covers/") && path.endsWith(u".png")) {
        const StandinGame *game = plan.game(path.sliced(8).chopped(4));
        if (!game || !game->has_cover)
            return send_html(response, not_found_page(), 404);
        response.set_content(to_std(cover(*game)), "image/png");
        return;
    }
    if (path.startsWith(u"/f/")) {
        const StandinPart *part = plan.part(path.sliced(3).toLatin1());
        if (!part)
            return send_html(response, not_found_page(), 404);
        return send_html(response, file_host_page(*part, origin));
    }
    if (path.startsWith(u"/dl/")) {
        const StandinPart *part = plan.part(path.sliced(4).toLatin1());
        if (!part)
            return send_text(response, 404, "No such file\n");
        return serve_part(*part, request, response);
    }
    if (const StandinGame *game = plan.game(path.sliced(1)))
        return send_html(response, game_page(*game, origin));
    send_html(response, not_found_page(), 404);
}

void StandinServer::State::serve_part(const StandinPart &part, const httplib::Request &request,
                                      httplib::Response &response)
{
    // Part bodies go out exactly as made, never compressed.
    const_cast<httplib::Request &>(request).headers.erase("Accept-Encoding");

    if (request.get_header_value("Referer") != referer)
        return send_text(response, 403, "Forbidden: this file is only served to its own download page\n");
    if (part.trouble == PartTrouble::missing)
        return send_text(response, 404, "File not found: it was removed from this host\n");

    response.set_header("Accept-Ranges", "bytes");
    response.set_header("Content-Disposition",
                        "attachment; filename=\"" + part.file_name.toStdString() + "\"");
    const std::optional<Span> span = answer_range_header(request, part.size, response);
    if (!span)
        return;
    send_body(part, *span, part_rate(part), cut_point(part, span->length), response);
}

qint64 StandinServer::State::cut_point(const StandinPart &part, qint64 length)
{
    if (part.trouble != PartTrouble::cut_once)
        return -1;
    std::lock_guard lock(cut_mutex);
    if (cut_parts.contains(part.id))
        return -1;
    cut_parts.insert(part.id);
    return length / 2;
}

qint64 StandinServer::State::part_rate(const StandinPart &part) const
{
    const qint64 rate = options.rate;
    if (part.trouble == PartTrouble::slow)
        return rate > 0 ? std::min(rate, options.slow_rate) : options.slow_rate;
    return rate;
}

QByteArray StandinServer::State::cover(const StandinGame &game)
{
    std::lock_guard lock(cover_mutex);
    if (const auto found = covers.constFind(game.path); found != covers.cend())
        return *found;
    const QByteArray png = paint_cover(game);
    covers.insert(game.path, png);
    return png;
}

StandinServer::StandinServer(SitePlan plan, StandinOptions options, CoverPainter paint_cover)
    : state(std::make_unique<State>(std::move(plan), options, std::move(paint_cover)))
{
    // The library's default also sets SO_REUSEPORT, which would let a second
    // stand-in share a port in use and take half of its connections.
    state->server.set_socket_options([](socket_t socket) {
        const int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    state->server.Get(".*", [this](const httplib::Request &request, httplib::Response &response) {
        state->answer(request, response);
    });
    if (!options.quiet) {
        state->server.set_logger([](const httplib::Request &request, const httplib::Response &response) {
            const std::string range = request.get_header_value("Range");
            std::fprintf(stderr, "%s %s%s%s -> %d\n", request.method.c_str(), request.path.c_str(),
                         range.empty() ? "" : "  Range: ", range.c_str(), response.status);
        });
    }
}

StandinServer::~StandinServer()
{
    state->stopping = true;
    if (state->thread.joinable()) {
        state->server.stop();
        state->thread.join();
    }
}

int StandinServer::bind(int port)
{
    if (port == 0)
        state->port = state->server.bind_to_any_port("127.0.0.1");
    else
        state->port = state->server.bind_to_port("127.0.0.1", port) ? port : -1;
    if (state->port <= 0)
        return state->port = -1;
    state->origin = u"http://" % file_host_domain();
    state->referer = "https://" + file_host_domain().toStdString() + "/";
    return state->port;
}

void StandinServer::start()
{
    state->thread = std::thread([state = state.get()] {
        state->server.listen_after_bind();
        if (!state->stopping)
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
    });
}

QString StandinServer::origin() const
{
    return state->origin;
}

QString StandinServer::file_host_domain() const
{
    return u"127.0.0.1:" % QString::number(state->port);
}
