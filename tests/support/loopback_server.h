#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

using HeaderList = QList<std::pair<QByteArray, QByteArray>>;

// One request as the server received it.
struct RecordedRequest {
    QByteArray method;
    QByteArray path;   // without the query
    QByteArray target; // as on the request line, query included
    HeaderList headers;
    // The client's end of the connection the request came over.
    quint16 client_port = 0;

    // First field of that name, compared without regard to case; null if absent.
    QByteArray header(QByteArrayView name) const;
    bool has_header(QByteArrayView name) const;
};

// What the server answers on one path. The fields combine: a gzip body can
// trickle, a ranged body can be cut off, and so on.
struct Reply {
    int status = 200;
    QByteArray content_type = "text/html; charset=utf-8";
    HeaderList headers; // extra fields, e.g. Location, Set-Cookie
    QByteArray body;

    // Sends the body gzip-compressed with "Content-Encoding: gzip".
    bool gzip = false;
    // For a 200: honours "Range: bytes=a-", "bytes=a-b" and "bytes=-n" with
    // 206 and Content-Range, or 416 with "Content-Range: bytes */{size}"
    // when the range starts past the end. Other Range values are ignored,
    // and so is a Range whose If-Range names no ETag or Last-Modified among
    // the headers.
    bool ranges = false;
    // Chunked transfer coding instead of Content-Length.
    bool chunked = false;
    // Closes the connection after this many body bytes, while Content-Length
    // still declares the whole body (or the final chunk is never sent).
    qint64 cut_off_after = -1;
    // Sends the body in pieces of trickle_piece bytes with this pause
    // before each piece but the first.
    std::chrono::milliseconds trickle{0};
    qsizetype trickle_piece = 1;
    // Sends the headers and this many body bytes, then stays silent until
    // release(); then closes the connection.
    qint64 stall_after = -1;
    // Sends the headers and this many body bytes, then waits for release()
    // and sends the rest.
    qint64 pause_after = -1;
    // Sends nothing at all until release(); then answers 503.
    bool silent = false;

    static Reply text(QByteArray body, int status = 200,
                      QByteArray content_type = "text/html; charset=utf-8");
    // application/octet-stream with ranges honoured.
    static Reply file(QByteArray body);
    static Reply redirect(QByteArray location, int status = 302);
};

// The body a gzip Reply sends for `data`.
QByteArray gzip_encoded(const QByteArray &data);

// An HTTP (or HTTPS) server on 127.0.0.1 and a free port, for one test: it
// answers each path with the Reply set for it (404 for other paths) and
// records every request. It answers exactly as told: it never compresses or
// slices a body on its own. Set replies before the requests that need them;
// the recorded requests can be read from the test thread at any time.
class LoopbackServer final {
public:
    using Handler = std::function<Reply(const RecordedRequest &request)>;

    // Plain HTTP. Check is_running() (in initTestCase or with QVERIFY).
    LoopbackServer();
    // HTTPS with a PEM certificate and its private key.
    LoopbackServer(const QString &certificate_file, const QString &key_file);
    // Releases silent answers, then stops (waiting for running handlers).
    ~LoopbackServer();
    Q_DISABLE_COPY_MOVE(LoopbackServer)

    bool is_running() const;
    quint16 port() const;
    // "http://127.0.0.1:{port}" (or https) followed by path, e.g. "/page".
    QString url(const QString &path) const;

    // The answer for a path (without query); replaces an earlier one.
    void on(const QString &path, Reply reply);
    // Decides the answer per request, on a server thread.
    void on(const QString &path, Handler handler);
    // Lets every silent or stalled answer end now.
    void release();

    QList<RecordedRequest> requests() const;
    QList<RecordedRequest> requests(const QString &path) const;
    // How many connections the recorded requests came over.
    int connection_count() const;
    // How many TLS handshakes resumed a session the server had issued; 0
    // for plain HTTP.
    long resumed_tls_sessions() const;

    // Writes a self-signed certificate for 127.0.0.1 and localhost, and its
    // key, into dir with the openssl tool. Returns an error text, empty on
    // success.
    static QString make_certificate(const QString &dir, QString *certificate_file, QString *key_file);

private:
    struct State;
    std::unique_ptr<State> state;
};
