#pragma once

#include "base/error.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

// Blocking HTTP(S) GET on the caller's thread. Outside a Session each call
// has a libcurl handle of its own; inside one, the calls of that thread share
// connections and TLS sessions, and nothing else: no call sends a cookie,
// and each sends only its own header fields. Only absolute http:// and
// https:// addresses are fetched, for the request and for every redirect;
// server certificates are verified. The proxy environment variables
// (http_proxy, https_proxy, all_proxy, no_proxy) are honoured.
//
// Failures (bad address, connection, TLS, time-out, a body cut short, too many
// redirects, an abort, an exception of a callback) throw Error with a readable
// message. An HTTP status is never a failure here: callers look at it and may
// throw status_error().
namespace net {

// Initialises libcurl. Call once at the top of main, before any thread starts.
// Calls made without it initialise libcurl on first use.
void global_init();

// Ends every running transfer within about a second and makes every later one
// fail at once with "Transfer aborted". Irreversible: for application shutdown.
void abort_all_transfers();

// While a Session lives, the requests its thread makes go through one libcurl
// handle: a connection the server keeps open carries the next request to the
// same host and port, and a new connection to a host seen before resumes its
// TLS session, which saves two or three round trips per request on a distant
// server. A request that ended early (aborted, failed or refused before its
// body was read) leaves no connection behind. Made on the stack of the
// thread's run(); Sessions nest, the innermost serving. Closes its
// connections when destroyed.
class Session final {
public:
    Session();
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

private:
    friend struct SessionAccess;
    Session *outer;
    void *handle = nullptr; // the CURL easy handle, made on first use
    bool busy = false;      // a request of this thread is using handle
};

inline constexpr std::chrono::milliseconds default_timeout{30'000};
inline constexpr int max_redirects = 10;
// Cap on bodies that get() holds in memory; get_streamed() has none.
inline constexpr qsizetype max_body_size = 32 * 1024 * 1024;
// Size of every chunk get_streamed() delivers, except a shorter last one.
inline constexpr qsizetype chunk_size = 8192;

struct HeaderField {
    QByteArray name;
    QByteArray value;
};

// The header fields of one response, in arrival order. Names compare without
// regard to case; values are trimmed.
class Headers {
public:
    bool contains(QByteArrayView name) const;
    // The first field of that name; a null QByteArray when there is none.
    QByteArray value(QByteArrayView name) const;
    const QList<HeaderField> &fields() const { return list; }
    void append(HeaderField field) { list.append(std::move(field)); }

private:
    QList<HeaderField> list;
};

enum class Encoding {
    Any,      // ask for every content coding libcurl removes: pages, pictures
    Identity, // ask for none: file transfers (a coded answer is still decoded)
};

struct Request {
    QString url = {};
    // Sent besides libcurl's own (Host, Accept, Accept-Encoding); a field of
    // the same name replaces libcurl's. No User-Agent unless given here.
    QList<HeaderField> headers = {};
    // Bounds the connection and each wait for data, not the whole transfer.
    std::chrono::milliseconds timeout = default_timeout;
    Encoding encoding = Encoding::Any;
    // When set (from any thread) the transfer ends within about a second with
    // an Error "Transfer aborted". May be null.
    const std::atomic<bool> *abort = nullptr;
    // When set, bounds the whole transfer, redirects included: past it the
    // transfer ends with an Error "Deadline passed ...".
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt;
    // The largest body get() holds; a larger one fails.
    qsizetype body_limit = max_body_size;
};

struct Response {
    int status = 0; // of the final response, after redirects
    Headers headers;
    QByteArray body; // content coding removed
    QString url;     // final address, after redirects

    // The body decoded by the charset that Content-Type declares, else UTF-8.
    QString text() const;
};

// Fetches the whole body into memory; a body beyond request.body_limit fails.
Response get(const Request &request);

// Called once, for the final response, before any chunk (also for an empty
// body). Returning false refuses the body: no chunk is delivered and
// get_streamed() returns false without reading it.
using ResponseHandler = std::function<bool(int status, const Headers &headers)>;
// Receives the body in chunks of exactly chunk_size bytes, the last one
// shorter; never an empty chunk. The data is valid during the call only.
using ChunkHandler = std::function<void(QByteArrayView chunk)>;

// Streams the body. Returns true once the whole body has been delivered,
// false when on_response refused it. A body shorter than its Content-Length
// or a broken chunked body throws, and so does anything the handlers throw
// (rethrown as is, after the transfer has been ended). After a failure up to
// chunk_size - 1 received bytes may not have been delivered.
//
// With `received` given, it holds during each chunk how many body bytes of
// the final response have arrived as the server sent them: for a
// content-coded body these are coded bytes, comparable with its
// Content-Length, while the chunks carry decoded bytes.
bool get_streamed(const Request &request, const ResponseHandler &on_response, const ChunkHandler &on_chunk,
                  qint64 *received = nullptr);

// Text of a body by the charset parameter of a Content-Type value; UTF-8 when
// there is none or it is unknown.
QString decode_text(QByteArrayView body, QByteArrayView content_type);

// "HTTP status {status} for {url}", for callers that refuse a status.
Error status_error(int status, const QString &url);

} // namespace net
