#include "loopback_server.h"

#include <QDir>
#include <QHash>
#include <QProcess>
#include <QSet>

#include <httplib.h>
#include <zlib.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

QByteArray gzip_encoded(const QByteArray &data)
{
    z_stream stream{};
    // Window bits of 15 select the largest window, and the added 16 makes zlib write a gzip header
    // and trailer instead of its own.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        qFatal("deflateInit2 failed");
    // deflateBound gives the largest size the result can have, so a single call with Z_FINISH must
    // reach the end of the stream. The surplus is cut off afterwards.
    QByteArray out(qsizetype(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
        qFatal("deflate failed");
    out.truncate(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

namespace {

constexpr qint64 write_piece = 64 * 1024;

// When satisfiable is false the bounds carry no meaning, and the answer becomes a 416.
struct ByteRange {
    qint64 first = 0;
    qint64 last = 0; // inclusive
    bool satisfiable = true;
};

// "bytes=a-", "bytes=a-b", "bytes=-n"; anything else is ignored (nullopt).
std::optional<ByteRange> parse_range(const QByteArray &value, qint64 size)
{
    // A missing header arrives here as an empty value and is ignored in the same way. So is a list
    // of several ranges, and the client then gets the whole body.
    if (!value.startsWith("bytes=") || value.contains(','))
        return std::nullopt;
    const QByteArray range_set = value.sliced(6).trimmed();
    const qsizetype dash = range_set.indexOf('-');
    if (dash < 0)
        return std::nullopt;
    bool ok_first = true;
    bool ok_last = true;
    const QByteArray first_text = range_set.first(dash);
    const QByteArray last_text = range_set.sliced(dash + 1);
    // A suffix counts from the end: for 1000 bytes, "bytes=-200" gives 800 to 999, and
    // "bytes=-5000" is held to 0 to 999. A lone "bytes=-" fails the number conversion and is
    // ignored.
    if (first_text.isEmpty()) {
        const qint64 suffix = last_text.toLongLong(&ok_last);
        if (!ok_last || suffix <= 0)
            return std::nullopt;
        if (size == 0)
            return ByteRange{0, 0, false};
        return ByteRange{std::max<qint64>(0, size - suffix), size - 1, true};
    }
    const qint64 first = first_text.toLongLong(&ok_first);
    qint64 last = last_text.isEmpty() ? size - 1 : last_text.toLongLong(&ok_last);
    // The order of the bounds is checked only for an end the client wrote. For "bytes=1000-" on
    // 1000 bytes the filled-in end is 999, below the start, yet that is a well-formed range past
    // the end and has to reach the 416 case below.
    if (!ok_first || !ok_last || first < 0 || (!last_text.isEmpty() && last < first))
        return std::nullopt;
    if (first >= size)
        return ByteRange{first, first, false};
    // An end past the body is brought back: "bytes=900-5000" on 1000 bytes gives 900 to 999.
    return ByteRange{first, std::min(last, size - 1), true};
}

// If-Range (RFC 9110, 13.1.5): an entity tag matches only a strong ETag
// that is the same, a date only a Last-Modified that is the same.
bool if_range_holds(const QByteArray &condition, const HeaderList &fields)
{
    const auto field = [&](QByteArrayView name) {
        for (const auto &[key, value] : fields)
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        return QByteArray();
    };
    if (condition.startsWith("W/"))
        return false;
    if (condition.startsWith('"')) {
        const QByteArray etag = field("ETag");
        return !etag.startsWith("W/") && etag == condition;
    }
    const QByteArray modified = field("Last-Modified");
    // Dates are compared as text, not by time. The check for an empty field keeps an empty
    // condition from matching a reply without Last-Modified.
    return !modified.isEmpty() && modified == condition;
}

std::string to_std(const QByteArray &bytes)
{
    // The size is passed along so that a body with zero bytes is not cut at the first of them.
    return std::string(bytes.constData(), size_t(bytes.size()));
}

} // namespace

// The first of several equal names wins. An absent header and an empty one look the same here, so
// has_header is there to tell them apart.
QByteArray RecordedRequest::header(QByteArrayView name) const
{
    for (const auto &[key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

bool RecordedRequest::has_header(QByteArrayView name) const
{
    for (const auto &field : headers)
        if (field.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

Reply Reply::text(QByteArray body, int status, QByteArray content_type)
{
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.content_type = std::move(content_type);
    return reply;
}

// Setting ranges is what makes answer() honour Range and If-Range for this reply.
Reply Reply::file(QByteArray body)
{
    Reply reply;
    reply.body = std::move(body);
    reply.content_type = "application/octet-stream";
    reply.ranges = true;
    return reply;
}

Reply Reply::redirect(QByteArray location, int status)
{
    Reply reply;
    reply.status = status;
    reply.content_type = "text/plain";
    reply.headers.append({"Location", std::move(location)});
    return reply;
}

// What the mutex guards is touched by the test's thread and the library's threads. The server,
// port and https flag are set up while the LoopbackServer is being constructed.
struct LoopbackServer::State {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = -1;
    bool https = false;

    mutable std::mutex mutex;
    std::condition_variable wake;
    // A counter rather than a flag, so one release frees the requests already held and later ones
    // wait for the next. A request that arrived at 3 goes on as soon as the value differs from 3.
    quint64 release_generation = 0;
    bool stopping = false;
    QHash<QString, Handler> handlers;
    QList<RecordedRequest> recorded;

    void start();
    void answer(const httplib::Request &request, httplib::Response &response);
    void wait_for_release(quint64 generation)
    {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || release_generation != generation; });
    }
    bool is_stopping()
    {
        std::lock_guard lock(mutex);
        return stopping;
    }
    // False when the server is stopping.
    bool pause(std::chrono::milliseconds duration)
    {
        std::unique_lock lock(mutex);
        // wait_for returns the value of the condition, true when stopping, hence the negation.
        // Shutdown therefore cuts the pause short.
        return !wake.wait_for(lock, duration, [&] { return stopping; });
    }
};

void LoopbackServer::State::start()
{
    // An HTTPS server whose certificate or key cannot be loaded is not valid. The port then stays
    // -1, which is_running() reports as false.
    if (!server->is_valid())
        return;
    // The pattern matches every path, so unknown ones reach answer() and are recorded too. Other
    // methods, such as POST, have no route here.
    server->Get(".*", [this](const httplib::Request &request, httplib::Response &response) {
        answer(request, response);
    });
    // A connection stays open for as many requests as a test makes on it.
    server->set_keep_alive_max_count(1000);
    // Binding happens before the thread starts, so the port is known by the time the constructor
    // returns.
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0)
        return;
    thread = std::thread([this] { server->listen_after_bind(); });
    // stop() does nothing before the listening loop runs, so wait for it.
    for (int i = 0; i < 5000 && !server->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackServer::State::answer(const httplib::Request &request, httplib::Response &response)
{
    RecordedRequest record;
    record.method = QByteArray::fromStdString(request.method);
    record.path = QByteArray::fromStdString(request.path);
    // The target is kept as the client sent it, query included, while handlers are looked up by
    // the path alone.
    record.target = QByteArray::fromStdString(request.target);
    record.client_port = quint16(request.remote_port);
    for (const auto &[name, value] : request.headers)
        record.headers.append({QByteArray::fromStdString(name), QByteArray::fromStdString(value)});

    Handler handler;
    quint64 generation = 0;
    {
        // The request is recorded and the generation read under one lock. A test that sees the
        // request in requests() and then calls release() is therefore sure to free it, even if its
        // thread has not begun to wait. The handler is copied out and called without the lock, so
        // it may use on(), release() or requests() itself.
        std::lock_guard lock(mutex);
        recorded.append(record);
        handler = handlers.value(QString::fromUtf8(record.path));
        generation = release_generation;
    }

    // The library slices bodies for Range requests and compresses text bodies
    // on its own; the fixture answers exactly as told, so it takes both
    // inputs away. The request object itself is not const in the library.
    auto &writable = const_cast<httplib::Request &>(request);
    // The record was copied earlier, so tests still see the Range and Accept-Encoding headers the
    // client sent.
    writable.ranges.clear();
    writable.headers.erase("Accept-Encoding");

    const Reply reply = handler ? handler(record) : Reply::text("Not Found", 404, "text/plain");

    // No byte of the answer leaves until release() or shutdown; after that the client gets a 503
    // and the connection closes.
    if (reply.silent) {
        wait_for_release(generation);
        response.status = 503;
        response.set_header("Connection", "close");
        return;
    }

    // Compression comes before the range handling, so ranges count compressed bytes.
    QByteArray body = reply.gzip ? gzip_encoded(reply.body) : reply.body;
    int status = reply.status;
    HeaderList fields = reply.headers;
    if (reply.gzip)
        fields.emplaceBack("Content-Encoding", "gzip");
    if (reply.ranges && status == 200) {
        fields.emplaceBack("Accept-Ranges", "bytes");
        const qint64 size = body.size();
        // Without If-Range a range applies as asked. If the condition fails, the status stays 200
        // and the whole body is sent, as a client with an outdated partial file needs.
        const bool condition_holds =
            !record.has_header("if-range") || if_range_holds(record.header("if-range"), fields);
        const auto range = parse_range(record.header("range"), size);
        if (range && condition_holds) {
            if (range->satisfiable) {
                status = 206;
                fields.append({"Content-Range", "bytes " + QByteArray::number(range->first) + '-' +
                                                    QByteArray::number(range->last) + '/' +
                                                    QByteArray::number(size)});
                // The last position is inclusive, hence the + 1: 100 to 199 of 1000 bytes is a
                // slice of 100 bytes, announced as "bytes 100-199/1000".
                body = body.sliced(range->first, range->last - range->first + 1);
            } else {
                status = 416;
                fields.append({"Content-Range", "bytes */" + QByteArray::number(size)});
                body.clear();
            }
        }
    }

    response.status = status;
    for (const auto &[name, value] : fields)
        response.set_header(to_std(name), to_std(value));
    const std::string content_type = to_std(reply.content_type);

    const bool shaped = reply.chunked || reply.cut_off_after >= 0 || reply.trickle.count() > 0 ||
                        reply.stall_after >= 0 || reply.pause_after >= 0;
    // An empty body has no pieces to shape, so unless it is chunked it is sent at once and stall,
    // pause and cut settings have no effect.
    if (!shaped || (body.isEmpty() && !reply.chunked)) {
        response.set_content(to_std(body), content_type);
        return;
    }

    // Sends the next piece of the body; false closes the connection.
    auto data = std::make_shared<const QByteArray>(std::move(body));
    // The library calls this after answer() has returned, so it owns the body through a shared
    // pointer and holds the reply by value. Every decision follows from the bytes already sent.
    // With a 100-byte body cut off after 60, the first call writes 60 and the second returns
    // false, so the client misses 40 of the promised bytes.
    auto send = [this, data, reply, generation](qint64 sent, httplib::DataSink &sink) {
        const qint64 size = data->size();
        // A release ends a stall by closing the connection; the rest of the body is never sent.
        if (reply.stall_after >= 0 && sent >= reply.stall_after) {
            wait_for_release(generation);
            return false;
        }
        if (reply.cut_off_after >= 0 && sent >= reply.cut_off_after)
            return false;
        // Once released, the wait returns at once for the rest of the body.
        if (reply.pause_after >= 0 && sent >= reply.pause_after) {
            wait_for_release(generation);
            // The wait ends for a release as well as for shutdown, and only a release may continue
            // the body.
            if (is_stopping())
                return false;
        }
        if (sent >= size) {
            // A chunked body states no length in advance, so done() is what tells the client that
            // it is complete.
            sink.done();
            return true;
        }
        // There is no pause before the first piece, so a body of four pieces takes three pauses.
        if (reply.trickle.count() > 0 && sent > 0 && !pause(reply.trickle))
            return false;
        // A piece of at least one byte is needed, or the body would never advance.
        qint64 piece = reply.trickle.count() > 0 ? std::max<qint64>(1, reply.trickle_piece) : write_piece;
        piece = std::min(piece, size - sent);
        // The next three limits make a piece end exactly on its mark, so the following call sees
        // the mark reached. None of them can give an empty piece, since a stall or cut mark
        // already reached has returned above and a passed pause mark is left out.
        if (reply.stall_after >= 0)
            piece = std::min(piece, reply.stall_after - sent);
        if (reply.cut_off_after >= 0)
            piece = std::min(piece, reply.cut_off_after - sent);
        if (reply.pause_after > sent)
            piece = std::min(piece, reply.pause_after - sent);
        return sink.write(data->constData() + sent, size_t(piece));
    };
    if (reply.chunked) {
        response.set_chunked_content_provider(content_type, [send](size_t offset, httplib::DataSink &sink) {
            return send(qint64(offset), sink);
        });
    } else {
        // The full size is announced as the content length even when the reply will be cut off,
        // which is how the client can notice the loss.
        response.set_content_provider(
            size_t(data->size()), content_type,
            [send](size_t offset, size_t, httplib::DataSink &sink) { return send(qint64(offset), sink); });
    }
}

LoopbackServer::LoopbackServer()
    : state(std::make_unique<State>())
{
    state->server = std::make_unique<httplib::Server>();
    state->start();
}

LoopbackServer::LoopbackServer(const QString &certificate_file, const QString &key_file)
    : state(std::make_unique<State>())
{
    state->https = true;
    state->server = std::make_unique<httplib::SSLServer>(QFile::encodeName(certificate_file).constData(),
                                                         QFile::encodeName(key_file).constData());
    state->start();
}

LoopbackServer::~LoopbackServer()
{
    {
        // The flag is set under the lock so that a thread about to wait cannot miss it. Held
        // answers have to be woken before the join, because the listening thread ends only after
        // its workers do.
        std::lock_guard lock(state->mutex);
        state->stopping = true;
        ++state->release_generation;
    }
    state->wake.notify_all();
    // There is no thread to stop when start() gave up early.
    if (state->thread.joinable()) {
        state->server->stop();
        state->thread.join();
    }
}

bool LoopbackServer::is_running() const
{
    return state->port > 0 && state->server->is_running();
}

quint16 LoopbackServer::port() const
{
    // Gives 0, never a negative number, when the server could not be bound.
    return quint16(std::max(state->port, 0));
}

QString LoopbackServer::url(const QString &path) const
{
    // The path is appended as it stands, so it should begin with "/".
    return QLatin1StringView(state->https ? "https" : "http") % u"://127.0.0.1:" % QString::number(port()) %
           path;
}

void LoopbackServer::on(const QString &path, Reply reply)
{
    // The fixed reply is copied for each request, so the path answers the same way every time.
    on(path, [reply = std::move(reply)](const RecordedRequest &) { return reply; });
}

void LoopbackServer::on(const QString &path, Handler handler)
{
    std::lock_guard lock(state->mutex);
    // A second handler for the same path replaces the first, also while the server runs. A request
    // that has already fetched its handler keeps the old one.
    state->handlers.insert(path, std::move(handler));
}

void LoopbackServer::release()
{
    {
        std::lock_guard lock(state->mutex);
        ++state->release_generation;
    }
    state->wake.notify_all();
}

QList<RecordedRequest> LoopbackServer::requests() const
{
    std::lock_guard lock(state->mutex);
    return state->recorded;
}

QList<RecordedRequest> LoopbackServer::requests(const QString &path) const
{
    // Compared with the path alone, so requests that differ only in their query are all found.
    const QByteArray wanted = path.toUtf8();
    QList<RecordedRequest> matching;
    std::lock_guard lock(state->mutex);
    for (const RecordedRequest &request : state->recorded)
        if (request.path == wanted)
            matching.append(request);
    return matching;
}

int LoopbackServer::connection_count() const
{
    // A closed connection's port is not handed out again this soon.
    QSet<quint16> ports;
    std::lock_guard lock(state->mutex);
    for (const RecordedRequest &request : state->recorded)
        ports.insert(request.client_port);
    return int(ports.size());
}

long LoopbackServer::resumed_tls_sessions() const
{
    if (!state->https)
        return 0;
    // The cast holds because https is set only by the constructor that creates an SSLServer. The
    // count comes from OpenSSL's own session statistics.
    return SSL_CTX_sess_hits(static_cast<httplib::SSLServer &>(*state->server).ssl_context());
}

QString LoopbackServer::make_certificate(const QString &dir, QString *certificate_file, QString *key_file)
{
    const QString certificate = QDir(dir).filePath(QStringLiteral("server-cert.pem"));
    const QString key = QDir(dir).filePath(QStringLiteral("server-key.pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                   QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                   QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                   QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                   QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost"), QStringLiteral("-keyout"),
                   key, QStringLiteral("-out"), certificate});
    // A program that cannot be started also ends here. The two output paths are written only on
    // success, and an empty string reports it.
    if (!openssl.waitForFinished(30'000) || openssl.exitStatus() != QProcess::NormalExit ||
        openssl.exitCode() != 0)
        return u"openssl failed: " % openssl.errorString() % u' ' %
               QString::fromLocal8Bit(openssl.readAllStandardError());
    *certificate_file = certificate;
    *key_file = key;
    return {};
}
