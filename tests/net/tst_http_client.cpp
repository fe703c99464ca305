/*
 * Runs the net client against servers on loopback and checks both ends: what the caller got back,
 * and which requests and connections the server recorded. Streamed transfers go through
 * stream_into(), which fills a Capture; whole bodies come from net::get(), and error_of() turns an
 * expected failure into a message to compare. Proxy settings and CA paths reach the client through
 * environment variables, which are process-wide, so initTestCase() clears them and scoped helper
 * objects set and undo them. Qt Test runs the slots in declaration order, which matters because
 * abort_all_transfers() makes later requests in the process fail.
 */
#include "loopback_server.h"
#include "net/http_client.h"
#include "test_network.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Everything get_streamed() hands to its callbacks.
struct Capture {
    // Counts calls of the header callback. Tests expect 1 even after redirects, since the hops in
    // between are not reported.
    int responses = 0;
    int status = 0;
    net::Headers headers;
    // One entry per call of the body callback, in order, so tests can check how the body was cut
    // up as well as its bytes.
    QList<int> chunk_sizes;
    QByteArray body;
};

// Passes on the result of get_streamed(): true once the body was delivered, false when `accept` is
// false and the header callback turned the body down. Both callbacks write straight into
// `capture`, so what arrived before an exception is still there for the caller to examine.
bool stream_into(Capture &capture, const net::Request &request, bool accept = true)
{
    return net::get_streamed(
        request,
        [&](int status, const net::Headers &headers) {
            ++capture.responses;
            capture.status = status;
            capture.headers = headers;
            return accept;
        },
        [&](QByteArrayView chunk) {
            // The chunk is only a view, so its bytes are appended to `body` before the callback
            // returns.
            capture.chunk_sizes.append(int(chunk.size()));
            capture.body.append(chunk);
        });
}

// Builds a repeatable body of lower-case letters in which a lost or shifted piece shows up in a
// comparison. Index 0 gives 'a', 1 gives 'h', and 26 gives (182 + 1) % 26 = 1, so 'b': each run of
// 26 starts one letter later than the one before. The sequence repeats after 26 * 26 = 676 bytes.
QByteArray pattern(qsizetype size)
{
    // Leaving the bytes uninitialized is fine because the loop writes each one; a size of 0 gives
    // an empty array.
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char('a' + (i * 7 + i / 26) % 26);
    return bytes;
}

// Sets an environment variable for one scope.
class EnvironmentValue {
public:
    // An empty `value` sets nothing, yet the destructor still unsets the variable. https() uses
    // this for its row without a CA.
    EnvironmentValue(const char *name, const QString &value)
        : name(name)
    {
        if (!value.isEmpty())
            qputenv(name, value.toLocal8Bit());
    }
    // Unsets the variable instead of restoring an earlier value, which suits variables that
    // initTestCase() has already cleared.
    ~EnvironmentValue() { qunsetenv(name); }
    Q_DISABLE_COPY_MOVE(EnvironmentValue)

private:
    // Kept as a bare pointer, so the string must outlive this object. In https() it points into a
    // QByteArray declared earlier in the same function, which is destroyed later.
    const char *name;
};

// Sets the proxy variables for one scope and gives back their former values.
class ProxyEnvironment {
public:
    // Clears all the proxy variables before setting the given ones, so an empty list means "no
    // proxy at all". Pass only names found in `names`: the destructor restores just those, and
    // another one would stay set.
    explicit ProxyEnvironment(const QList<std::pair<const char *, QString>> &values)
    {
        for (const char *name : names) {
            // qgetenv() gives an empty result both for an unset variable and for one set to
            // nothing, so `was_set` records which it was.
            saved.append({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
            qunsetenv(name);
        }
        for (const auto &[name, value] : values)
            qputenv(name, value.toLocal8Bit());
    }
    ~ProxyEnvironment()
    {
        for (const Saved &entry : saved) {
            if (entry.was_set)
                qputenv(entry.name, entry.value);
            else
                qunsetenv(entry.name);
        }
    }
    Q_DISABLE_COPY_MOVE(ProxyEnvironment)

private:
    struct Saved {
        const char *name;
        QByteArray value;
        bool was_set;
    };
    // Both spellings are listed, so a value in one cannot leak into a test that sets the other.
    static constexpr const char *names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                            "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    QList<Saved> saved;
};

// A loopback port nothing listens on (bound, then let go).
quint16 unused_port()
{
    // Close-on-exec keeps the descriptor from being inherited by a child process such as the
    // proxy.
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    quint16 port = 0;
    // The port in `address` is still 0, which makes bind() pick a free one; getsockname() then
    // reads back the choice. If a step fails, the result stays 0, which TinyProxy takes as a
    // failure.
    if (socket >= 0 && ::bind(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (socket >= 0)
        ::close(socket);
    return port;
}

// Probes with a blocking connect and closes the socket at once without sending anything. On
// loopback a port without a listener refuses immediately, so the call suits a polling loop.
bool accepts_connections(quint16 port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        socket >= 0 && ::connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (socket >= 0)
        ::close(socket);
    return connected;
}

// A forward proxy on loopback, run in the foreground with a configuration
// of its own, for one test; stopped when destroyed.
class TinyProxy {
public:
    // An absolute path, so tests can check that the file exists and skip themselves when it does
    // not.
    static constexpr QLatin1StringView program{"/usr/bin/tinyproxy"};

    // Serves only clients from `allow`.
    explicit TinyProxy(const QString &allow = QStringLiteral("127.0.0.1"))
        : listening_port(unused_port())
    {
        QFile config(dir.filePath(QStringLiteral("tinyproxy.conf")));
        // A constructor has no result to return, so each early return leaves `running` false and
        // the test checks is_running() before using the proxy.
        if (!dir.isValid() || listening_port == 0 || !config.open(QIODevice::WriteOnly))
            return;
        // The port fills %1 first; the two strings then go in together with one arg() call, so a
        // percent sign in the log path cannot be mistaken for a placeholder.
        config.write(QStringLiteral("Port %1\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow %2\n"
                                    "LogLevel Info\nLogFile \"%3\"\n")
                         .arg(listening_port)
                         .arg(allow, log_path())
                         .toUtf8());
        // Closing flushes the configuration to disk before the proxy starts and reads it.
        config.close();
        process.start(program, {QStringLiteral("-d"), QStringLiteral("-c"), config.fileName()});
        if (!process.waitForStarted(5000))
            return;
        // A started process need not be listening yet, so the port is tried up to 500 times with
        // 10 ms between attempts, about five seconds in all. Without this wait the first request
        // of a test could be refused.
        for (int i = 0; i < 500 && process.state() == QProcess::Running; ++i) {
            if (accepts_connections(listening_port)) {
                running = true;
                return;
            }
            QThread::msleep(10);
        }
    }
    // Asks the proxy to end and kills it if it is still there after five seconds. Waiting here
    // means the process is gone before the members are destroyed and its configuration and log are
    // deleted with `dir`.
    ~TinyProxy()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    Q_DISABLE_COPY_MOVE(TinyProxy)

    bool is_running() const { return running; }
    QString url() const { return u"http://127.0.0.1:" % QString::number(listening_port); }
    // The proxy's log so far: one line per request it took.
    QByteArray log() const
    {
        // Gives an empty array when the log cannot be opened, for example because it does not
        // exist yet.
        QFile file(log_path());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QString log_path() const { return dir.filePath(QStringLiteral("tinyproxy.log")); }

    // Declared first, so it is destroyed last, after `process`.
    QTemporaryDir dir;
    const quint16 listening_port;
    QProcess process;
    // Becomes true only once a probe connection has succeeded, not merely when the process has
    // started.
    bool running = false;
};

} // namespace

// Qt's meta-type system has to know both types before they can be columns of a test table and be
// read back with QFETCH.
Q_DECLARE_METATYPE(Reply)
Q_DECLARE_METATYPE(net::Encoding)

class TestHttpClient : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void chunks_data();
    void chunks();
    void refused_body_is_not_read();
    void headers_of_final_response();
    void request_headers_and_ranges();
    void content_coding_data();
    void content_coding();
    void redirect_loop_ends_at_limit();
    void refused_addresses_data();
    void refused_addresses();
    void broken_body_fails_data();
    void broken_body_fails();
    void callback_exceptions_end_transfer();
    void body_cap();
    void trickle_stays_alive_data();
    void trickle_stays_alive();
    void silence_times_out_data();
    void silence_times_out();
    void abort_flag_ends_transfer();
    void https_data();
    void https();
    void text_decoding_data();
    void text_decoding();
    void session_reuses_connections_data();
    void session_reuses_connections();
    void session_carries_nothing_else_over();
    void early_end_leaves_no_stale_connection_data();
    void early_end_leaves_no_stale_connection();
    void proxy_variables_honoured();
    void proxy_failures_name_the_proxy_data();
    void proxy_failures_name_the_proxy();
    // Irreversible for this process: keep it last.
    void abort_all_transfers();
};

// Qt Test calls this once before the other slots. Clearing the variables keeps the developer's own
// proxy from catching loopback requests, and keeps a CA setting from changing the https row that
// expects none. The no_proxy spellings are left to ProxyEnvironment, which clears them for the
// tests that set a proxy.
void TestHttpClient::initTestCase()
{
    for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "CURL_CA_BUNDLE", "SSL_CERT_FILE"})
        qunsetenv(name);
    net::global_init();
}

void TestHttpClient::chunks_data()
{
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<QList<int>>("expected");

    // One Reply is altered from row to row, and each row is added with its state at that moment.
    // The order of these lines therefore matters: a setting made for one row carries on into the
    // following ones until it is reset.
    Reply reply = Reply::file(pattern(0));
    QTest::addRow("empty body: a response and no chunk") << reply << QList<int>{};
    reply.body = pattern(100);
    QTest::addRow("100 bytes: one chunk") << reply << QList<int>{100};
    // Exactly one full chunk: no empty chunk may follow it.
    reply.body = pattern(8192);
    QTest::addRow("exactly 8192 bytes") << reply << QList<int>{8192};
    // 20000 = 8192 + 8192 + 3616, so two full chunks and a remainder. The rows below keep this
    // body and expect the same split however the bytes travel.
    reply.body = pattern(20000);
    QTest::addRow("20000 bytes") << reply << QList<int>{8192, 8192, 3616};
    reply.trickle = 1ms;
    // Three pieces make 9000 bytes: the first chunk takes 8192 of them and the other 808 begin the
    // second. Chunk borders thus do not follow the borders of arrival.
    reply.trickle_piece = 3000;
    QTest::addRow("20000 bytes arriving in 3000-byte pieces") << reply << QList<int>{8192, 8192, 3616};
    // One byte more than a chunk, so each piece overflows the chunk being filled.
    reply.trickle_piece = 8193;
    QTest::addRow("20000 bytes arriving in 8193-byte pieces") << reply << QList<int>{8192, 8192, 3616};
    // Undone before the next feature is switched on, as is `chunked` further down, so a failing
    // row points to one cause.
    reply.trickle = 0ms;
    reply.chunked = true;
    QTest::addRow("chunked transfer coding") << reply << QList<int>{8192, 8192, 3616};
    reply.chunked = false;
    reply.gzip = true;
    QTest::addRow("gzip coded") << reply << QList<int>{8192, 8192, 3616};
}

void TestHttpClient::chunks()
{
    QFETCH(Reply, reply);
    QFETCH(QList<int>, expected);
    LoopbackServer server;
    QVERIFY(server.is_running());
    server.on("/body", reply);

    Capture capture;
    QVERIFY(stream_into(capture, {.url = server.url("/body")}));
    // Holds for the empty body too: the headers are reported even when no chunk follows.
    QCOMPARE(capture.responses, 1);
    QCOMPARE(capture.status, 200);
    QCOMPARE(capture.chunk_sizes, expected);
    QCOMPARE(capture.body, reply.body);
}

void TestHttpClient::refused_body_is_not_read()
{
    // The body never ends: refusing it must not wait for it.
    Reply reply = Reply::text(pattern(50000), 404);
    // /missing goes silent after 10000 of its 50000 bytes, while /stalled sends nothing past its
    // headers. Refusal is thus tried both with body bytes on their way and with none.
    reply.stall_after = 10000;
    LoopbackServer server;
    server.on("/missing", reply);
    reply.status = 200;
    reply.stall_after = 0;
    server.on("/stalled", reply);

    for (const char *path : {"/missing", "/stalled"}) {
        Capture capture;
        QElapsedTimer clock;
        clock.start();
        // A refusal is reported by the return value false and not by an exception, which would
        // escape the test here.
        QVERIFY(!stream_into(capture, {.url = server.url(QString::fromLatin1(path))}, false));
        // A generous bound: it only has to tell an immediate return from waiting on a body that
        // does not come.
        QVERIFY2(clock.elapsed() < 5000, path);
        QCOMPARE(capture.responses, 1);
        QCOMPARE(capture.status, QString::fromLatin1(path) == u"/missing" ? 404 : 200);
        // The announced length is still visible to the caller, although none of the body was
        // handed over.
        QCOMPARE(capture.headers.value("content-length"), "50000");
        QVERIFY(capture.chunk_sizes.isEmpty());
    }
}

void TestHttpClient::headers_of_final_response()
{
    LoopbackServer server;
    // The chain covers both forms of Location: /first names a relative path, /second a full URL.
    Reply hop = Reply::redirect("/second", 301);
    hop.headers.emplaceBack("X-Hop", "first");
    hop.headers.emplaceBack("Set-Cookie", "session=1; Path=/");
    server.on("/first", hop);
    server.on("/second", Reply::redirect(server.url("/final").toUtf8()));
    // Byte E9 is "é" in ISO-8859-1 but not valid UTF-8 on its own, so text() gives the right word
    // only if it uses the charset of the final answer.
    Reply final_reply = Reply::text("caf\xe9", 200, "text/plain; charset=ISO-8859-1");
    final_reply.headers.emplaceBack("X-Custom-Field", "Some Value");
    server.on("/final", final_reply);

    const net::Response response = net::get({.url = server.url("/first")});
    QCOMPARE(response.status, 200);
    QCOMPARE(response.url, server.url("/final"));
    QCOMPARE(response.headers.value("x-custom-field"), "Some Value");
    QCOMPARE(response.headers.value("X-CUSTOM-FIELD"), "Some Value");
    QVERIFY(response.headers.contains("Content-Type"));
    QVERIFY(!response.headers.contains("x-hop"));
    // A missing field gives a null value, which lets callers tell it from a field that is present
    // but empty.
    QVERIFY(response.headers.value("x-hop").isNull());
    QCOMPARE(response.text(), QStringLiteral("café"));
    // No cookie engine: the cookie of the first hop is not sent on.
    QCOMPARE(server.requests("/final").size(), 1);
    QVERIFY(!server.requests("/final").first().has_header("cookie"));

    Capture capture;
    QVERIFY(stream_into(capture, {.url = server.url("/first")}));
    QCOMPARE(capture.responses, 1);
    QCOMPARE(capture.status, 200);
    QVERIFY(!capture.headers.contains("x-hop"));
    // Streamed bodies are raw bytes: unlike text(), this path does no charset conversion.
    QCOMPARE(capture.body, "caf\xe9");
}

void TestHttpClient::request_headers_and_ranges()
{
    LoopbackServer server;
    const QByteArray file = pattern(1000);
    server.on("/file", Reply::file(file));

    const net::Response plain = net::get({.url = server.url("/file")});
    QCOMPARE(plain.status, 200);
    QCOMPARE(plain.body, file);
    // Without a header from the caller, the client adds no User-Agent of its own.
    QVERIFY(!server.requests().last().has_header("user-agent"));

    const QList<net::HeaderField> headers = {
        {"User-Agent", "TestAgent/1.0"}, {"Referer", "https://files.example/"}, {"Range", "bytes=600-"}};
    const net::Response part = net::get({.url = server.url("/file"), .headers = headers});
    QCOMPARE(part.status, 206);
    // The file has offsets 0 to 999, so a range from 600 on yields its last 400 bytes.
    QCOMPARE(part.body, file.sliced(600));
    QCOMPARE(part.headers.value("content-range"), "bytes 600-999/1000");
    const RecordedRequest sent = server.requests().last();
    QCOMPARE(sent.header("user-agent"), "TestAgent/1.0");
    QCOMPARE(sent.header("referer"), "https://files.example/");
    QCOMPARE(sent.header("range"), "bytes=600-");

    // Offset 1000 is one past the last byte, so nothing can be served. The 416 comes back as an
    // ordinary response whose Content-Range gives the full size; an HTTP error status does not
    // throw.
    const net::Response past_end =
        net::get({.url = server.url("/file"), .headers = {{"Range", "bytes=1000-"}}});
    QCOMPARE(past_end.status, 416);
    QCOMPARE(past_end.headers.value("content-range"), "bytes */1000");
    QVERIFY(past_end.body.isEmpty());
}

void TestHttpClient::content_coding_data()
{
    QTest::addColumn<net::Encoding>("encoding");
    QTest::addColumn<bool>("gzip");

    QTest::addRow("page asks for every coding, gzip answer") << net::Encoding::Any << true;
    QTest::addRow("file asks for identity") << net::Encoding::Identity << false;
    // Decoding has to follow the Content-Encoding of the answer and not what was asked for, or the
    // caller would receive gzip data as the file.
    QTest::addRow("file asks for identity, server sends gzip anyway") << net::Encoding::Identity << true;
}

void TestHttpClient::content_coding()
{
    QFETCH(net::Encoding, encoding);
    QFETCH(bool, gzip);
    LoopbackServer server;
    Reply reply = Reply::file(pattern(30000));
    reply.gzip = gzip;
    server.on("/coded", reply);

    Capture capture;
    QVERIFY(stream_into(capture, {.url = server.url("/coded"), .encoding = encoding}));
    QCOMPARE(capture.body, reply.body);
    // The header is left as the server sent it even though the body is already decoded, so a
    // caller must not decode again because of it. Without gzip the field is absent, which compares
    // equal to an empty array.
    QCOMPARE(capture.headers.value("content-encoding"), gzip ? QByteArray("gzip") : QByteArray());
    const QByteArray asked = server.requests().last().header("accept-encoding");
    if (encoding == net::Encoding::Identity)
        QCOMPARE(asked, "identity");
    else
        QVERIFY2(asked.contains("gzip") && !asked.contains("identity"), asked.constData());
}

void TestHttpClient::redirect_loop_ends_at_limit()
{
    LoopbackServer server;
    // The two paths alternate, so the server sees /a six times and /b five times before the client
    // gives up at the eleventh redirect.
    server.on("/a", Reply::redirect("/b"));
    server.on("/b", Reply::redirect("/a"));

    const QString message = error_of([&] { net::get({.url = server.url("/a")}); });
    QVERIFY2(message.contains(u"redirect", Qt::CaseInsensitive), qPrintable(message));
    // The first request and ten redirects followed.
    QCOMPARE(server.requests().size(), 11);
}

void TestHttpClient::refused_addresses_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expected");
    // How many requests the server must have seen: 0 when the address is refused before anything
    // is sent, 1 when the refusal comes at the redirect.
    QTest::addColumn<int>("requests");

    // Starts with the quotation mark that closes the address, so each row supplies only the text
    // up to there.
    const QString no_scheme =
        QStringLiteral("\": it has no scheme; only absolute http:// and https:// addresses can be fetched");
    QTest::addRow("relative path") << "images/cover.jpg"
                                   << QString(u"Invalid address \"images/cover.jpg" % no_scheme) << 0;
    QTest::addRow("site-relative path")
        << "/download/77" << QString(u"Invalid address \"/download/77" % no_scheme) << 0;
    QTest::addRow("empty") << "" << QString(u"Invalid address \"" % no_scheme) << 0;
    // "localhost:" looks like a scheme to a URL parser; the message must still say that the scheme
    // is missing.
    QTest::addRow("host and port without scheme")
        << "localhost:8080/x" << QString(u"Invalid address \"localhost:8080/x" % no_scheme) << 0;
    QTest::addRow("scheme-relative") << "//{server}/x"
                                     << QString(u"Invalid address \"//{server}/x" % no_scheme) << 0;
    QTest::addRow("file scheme") << "file:///etc/hostname"
                                 << "Unsupported scheme \"file\" in address \"file:///etc/hostname\"" << 0;
    // Only the start of the message, which is enough because the test compares with startsWith().
    QTest::addRow("ftp scheme") << "ftp://{server}/x"
                                << "Unsupported scheme \"ftp\"" << 0;
    // The first address is acceptable, so one request goes out; the scheme is refused when the
    // redirect is followed.
    QTest::addRow("redirect to file:") << "http://{server}/to-file"
                                       << "Protocol \"file\"" << 1;
    QTest::addRow("redirect to ftp:") << "http://{server}/to-ftp"
                                      << "Protocol \"ftp\"" << 1;
}

void TestHttpClient::refused_addresses()
{
    QFETCH(QString, url);
    QFETCH(QString, expected);
    QFETCH(int, requests);
    LoopbackServer server;
    // The port is known only once the server runs, so the rows carry the placeholder "{server}",
    // filled in here in both the address and the expected text.
    const QString authority = u"127.0.0.1:" % QString::number(server.port());
    url.replace(QStringLiteral("{server}"), authority);
    expected.replace(QStringLiteral("{server}"), authority);
    server.on("/to-file", Reply::redirect("file:///etc/hostname"));
    server.on("/to-ftp", Reply::redirect(("ftp://" + authority + "/x").toUtf8()));

    const QString message = error_of([&] { net::get({.url = url}); });
    QVERIFY2(message.startsWith(expected), qPrintable(message));
    QCOMPARE(server.requests().size(), requests);
}

void TestHttpClient::broken_body_fails_data()
{
    QTest::addColumn<bool>("chunked");
    QTest::addRow("shorter than its Content-Length") << false;
    QTest::addRow("chunked body without its last chunk") << true;
}

void TestHttpClient::broken_body_fails()
{
    QFETCH(bool, chunked);
    LoopbackServer server;
    Reply reply = Reply::file(pattern(40000));
    reply.chunked = chunked;
    // The connection ends halfway through the 40000 bytes. With a Content-Length the shortfall
    // shows in the count, with chunked coding in the missing final chunk.
    reply.cut_off_after = 20000;
    server.on("/cut", reply);

    Capture capture;
    const QString message = error_of([&] { stream_into(capture, {.url = server.url("/cut")}); });
    QVERIFY2(!message.isEmpty(), "a cut-off body was reported as complete");
    // How much was handed over before the failure is left open; it must only be a correct
    // beginning of the body, which the next line checks. A caller that streams to disk therefore
    // has to discard or resume a partial file after an error.
    QVERIFY(capture.body.size() <= 20000);
    QCOMPARE(capture.body, reply.body.first(capture.body.size()));
    // The whole-body call must throw as well, and not return the part that arrived.
    QVERIFY(!error_of([&] { net::get({.url = server.url("/cut")}); }).isEmpty());
}

void TestHttpClient::callback_exceptions_end_transfer()
{
    LoopbackServer server;
    // At 4 MiB there are many more chunks to come after the first, so a transfer that went on
    // after the exception would raise the count.
    server.on("/big", Reply::file(pattern(4 * 1024 * 1024)));

    int chunks = 0;
    const QString message = error_of([&] {
        net::get_streamed(
            {.url = server.url("/big")}, [](int, const net::Headers &) { return true; },
            [&](QByteArrayView) {
                ++chunks;
                throw Error(QStringLiteral("No space left on device"));
            });
    });
    // The callback's own message reaches the caller unchanged, without any text about the transfer
    // around it.
    QCOMPARE(message, QStringLiteral("No space left on device"));
    QCOMPARE(chunks, 1);

    // An exception of another type, thrown from the header callback, also has to come through with
    // its type intact.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, net::get_streamed(
                                                     {.url = server.url("/big")},
                                                     [](int, const net::Headers &) -> bool {
                                                         throw std::runtime_error("bad answer");
                                                     },
                                                     [&](QByteArrayView) { ++chunks; }));
    // Still 1 from the first transfer: after the header callback threw, no chunk was delivered.
    QCOMPARE(chunks, 1);
}

void TestHttpClient::body_cap()
{
    LoopbackServer server;
    // Both sides of the limit: a body of exactly max_body_size is accepted, one byte more is
    // refused.
    server.on("/at-cap", Reply::file(QByteArray(net::max_body_size, 'x')));
    server.on("/over-cap", Reply::file(QByteArray(net::max_body_size + 1, 'x')));

    QCOMPARE(net::get({.url = server.url("/at-cap")}).body.size(), net::max_body_size);
    const QString message = error_of([&] { net::get({.url = server.url("/over-cap")}); });
    QCOMPARE(message, u"The response from " % server.url("/over-cap") % u" is larger than 32 MiB");
}

void TestHttpClient::trickle_stays_alive_data()
{
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("piece");

    // Slow but alive: each byte comes within the time-out, the whole transfer
    // takes longer. Bytes that libcurl keeps to itself count as well.
    QTest::addRow("plain body") << Reply::text("abcd") << QByteArray("abcd") << 1;
    // 300 equal letters compress to a few dozen bytes at most, sent four at a time. A gzip header
    // has at least ten bytes, so the first two pieces lie wholly inside it and produce no output.
    Reply coded = Reply::file(QByteArray(300, 'a'));
    coded.gzip = true; // the gzip header and block start yield no output for a while
    QTest::addRow("compressed body") << coded << QByteArray(300, 'a') << 4;
    Reply chunked = Reply::text("abcd");
    chunked.chunked = true; // chunk-size lines carry no body bytes
    QTest::addRow("chunked body") << chunked << QByteArray("abcd") << 1;
}

void TestHttpClient::trickle_stays_alive()
{
    QFETCH(Reply, reply);
    QFETCH(QByteArray, body);
    QFETCH(int, piece);
    LoopbackServer server;
    // Each gap of 700 ms is well within the 1500 ms time-out. Four one-byte pieces have at least
    // three gaps, 2100 ms together, so a limit on the whole transfer would fail this test.
    reply.trickle = 700ms;
    reply.trickle_piece = piece;
    server.on("/trickle", reply);

    QElapsedTimer clock;
    clock.start();
    // A time-out fails this row, not the whole run.
    net::Response response;
    QCOMPARE(error_of([&] { response = net::get({.url = server.url("/trickle"), .timeout = 1500ms}); }),
             QString());
    QCOMPARE(response.body, body);
    // Shows that the transfer really outlasted the time-out; without this check a server that sent
    // too fast would let the test pass for nothing.
    QVERIFY(clock.elapsed() > 1500);
}

void TestHttpClient::silence_times_out_data()
{
    QTest::addColumn<Reply>("reply");

    // Three points at which a server can fall silent: before the headers, after them, and inside
    // the body. `silent` is reset after the first row so the later ones do send headers.
    Reply reply = Reply::file(pattern(20000));
    reply.silent = true;
    QTest::addRow("no answer at all") << reply;
    reply.silent = false;
    reply.stall_after = 0;
    QTest::addRow("silent after the headers") << reply;
    reply.stall_after = 10000;
    QTest::addRow("silent after part of the body") << reply;
}

void TestHttpClient::silence_times_out()
{
    QFETCH(Reply, reply);
    LoopbackServer server;
    server.on("/quiet", reply);

    QElapsedTimer clock;
    clock.start();
    Capture capture;
    const QString message =
        error_of([&] { stream_into(capture, {.url = server.url("/quiet"), .timeout = 1500ms}); });
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(message, u"Timed out after 1.5 seconds without data from " % server.url("/quiet"));
    // The idle check runs about once a second while nothing arrives.
    QVERIFY2(elapsed >= 1500 && elapsed < 4000, QByteArray::number(elapsed).constData());
    // Of the 10000 bytes sent in the last row only the first full chunk of 8192 was handed over;
    // the other 1808 were waiting for their chunk to fill and are dropped on the time-out. The
    // other rows deliver nothing.
    QCOMPARE(capture.body, reply.body.first(reply.stall_after > 0 ? 8192 : 0));
}

void TestHttpClient::abort_flag_ends_transfer()
{
    LoopbackServer server;
    Reply reply;
    reply.silent = true;
    server.on("/quiet", reply);

    // Shared between two threads: `stopper` sets it while the transfer on this thread polls it.
    std::atomic<bool> abort{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        abort = true;
    });
    QElapsedTimer clock;
    clock.start();
    const QString message = error_of([&] { net::get({.url = server.url("/quiet"), .abort = &abort}); });
    const qint64 elapsed = clock.elapsed();
    // Joined before the first check, because a failing QCOMPARE returns from the function and
    // destroying a thread that is still joinable ends the process. The elapsed time is taken
    // earlier so that it covers only the transfer.
    stopper.join();
    QCOMPARE(message, QStringLiteral("Transfer aborted"));
    QVERIFY2(elapsed < 2500, QByteArray::number(elapsed).constData());

    // Already set: nothing is sent.
    QCOMPARE(error_of([&] { net::get({.url = server.url("/quiet"), .abort = &abort}); }),
             QStringLiteral("Transfer aborted"));
    // Still only the request from the first transfer.
    QCOMPARE(server.requests().size(), 1);
}

void TestHttpClient::https_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QString>("path");
    QTest::addRow("no CA given: refused") << QByteArray() << "/secure";
    QTest::addRow("CA through CURL_CA_BUNDLE") << QByteArray("CURL_CA_BUNDLE") << "/secure";
    QTest::addRow("CA through SSL_CERT_FILE") << QByteArray("SSL_CERT_FILE") << "/secure";
    QTest::addRow("redirect within https: followed") << QByteArray("CURL_CA_BUNDLE") << "/to-secure";
    QTest::addRow("redirect to plain http: refused") << QByteArray("CURL_CA_BUNDLE") << "/to-http";
}

void TestHttpClient::https()
{
    QFETCH(QByteArray, variable);
    QFETCH(QString, path);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString certificate;
    QString key;
    const QString problem = LoopbackServer::make_certificate(dir.path(), &certificate, &key);
    // Failing to make a certificate says nothing about the client, so the row is skipped and not
    // failed.
    if (!problem.isEmpty())
        QSKIP(qPrintable(u"cannot make a test certificate: " % problem));
    LoopbackServer server(certificate, key);
    QVERIFY(server.is_running());
    // A second server without TLS is the target of the forbidden redirect; its request list shows
    // whether the client went there.
    LoopbackServer plain;
    server.on("/secure", Reply::text("secret"));
    server.on("/to-secure", Reply::redirect("/secure"));
    server.on("/to-http", Reply::redirect(plain.url("/secure").toUtf8()));
    plain.on("/secure", Reply::text("secret"));

    // The row without a CA passes an empty value, so nothing is set and the test certificate is
    // not trusted. A valid name is needed even then, since the destructor unsets it.
    const EnvironmentValue ca(variable.isEmpty() ? "CURL_CA_BUNDLE" : variable.constData(),
                              variable.isEmpty() ? QString() : certificate);
    const QString url = server.url(path);
    QVERIFY(url.startsWith(u"https://"));
    net::Response response;
    const QString message = error_of([&] { response = net::get({.url = url}); });
    if (variable.isEmpty()) {
        QVERIFY2(message.contains(u"certificate"), qPrintable(message));
    } else if (path == u"/to-http") {
        QCOMPARE(message,
                 u"Refused a redirect from https to plain http: " % url % u" -> " % plain.url("/secure"));
        // The redirect must be refused before the plain server is contacted, not after its answer
        // has been read.
        QVERIFY(plain.requests().isEmpty());
    } else {
        QCOMPARE(message, QString());
        QCOMPARE(response.body, "secret");
    }
}

void TestHttpClient::text_decoding_data()
{
    QTest::addColumn<QByteArray>("content_type");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("expected");

    QTest::addRow("no charset: UTF-8") << QByteArray("text/html") << QByteArray("caf\xc3\xa9") << "café";
    QTest::addRow("no Content-Type: UTF-8") << QByteArray() << QByteArray("caf\xc3\xa9") << "café";
    QTest::addRow("declared ISO-8859-1")
        << QByteArray("text/html; charset=ISO-8859-1") << QByteArray("caf\xe9") << "café";
    // Byte 80 is the euro sign in windows-1252 but a control character in ISO-8859-1. The row also
    // checks that quotation marks around the charset and the case of the parameter name do not
    // matter.
    QTest::addRow("quoted, upper-case parameter")
        << QByteArray("text/html;CHARSET=\"windows-1252\"") << QByteArray("\x80 5") << "€ 5";
    QTest::addRow("unknown charset: UTF-8")
        << QByteArray("text/html; charset=x-unknown") << QByteArray("caf\xc3\xa9") << "café";
    QTest::addRow("byte order mark dropped")
        << QByteArray("text/html; charset=utf-8") << QByteArray("\xef\xbb\xbfhi") << "hi";
    // The stray byte becomes U+FFFD and the letters around it survive, so one bad byte does not
    // spoil the text.
    QTest::addRow("invalid UTF-8 replaced") << QByteArray("text/html") << QByteArray("a\xffz") << "a\ufffdz";
}

void TestHttpClient::text_decoding()
{
    QFETCH(QByteArray, content_type);
    QFETCH(QByteArray, body);
    QFETCH(QString, expected);
    QCOMPARE(net::decode_text(body, content_type), expected);
}

namespace {

// A server for a connection test, over TLS when asked, with the client
// pointed at its certificate for the scope of the fixture.
struct ServerFixture {
    // When no certificate can be made, `problem` holds the reason and `server` stays null, so
    // callers check `problem` before using the server.
    explicit ServerFixture(bool tls)
    {
        if (!tls) {
            server = std::make_unique<LoopbackServer>();
            return;
        }
        QString certificate;
        QString key;
        problem = LoopbackServer::make_certificate(dir.path(), &certificate, &key);
        if (!problem.isEmpty())
            return;
        server = std::make_unique<LoopbackServer>(certificate, key);
        ca = std::make_unique<EnvironmentValue>("CURL_CA_BUNDLE", certificate);
    }

    // Members are destroyed in reverse order: first `ca` unsets the variable, then the server
    // goes, and last this directory with the certificate files both refer to.
    QTemporaryDir dir;
    QString problem;
    std::unique_ptr<LoopbackServer> server;
    std::unique_ptr<EnvironmentValue> ca;
};

} // namespace

void TestHttpClient::session_reuses_connections_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addRow("http") << false;
    QTest::addRow("https") << true;
}

void TestHttpClient::session_reuses_connections()
{
    QFETCH(bool, tls);
    ServerFixture fixture(tls);
    if (!fixture.problem.isEmpty())
        QSKIP(qPrintable(u"cannot make a test certificate: " % fixture.problem));
    LoopbackServer &server = *fixture.server;
    QVERIFY(server.is_running());
    const QByteArray file = pattern(300000);
    server.on("/page", Reply::text("page"));
    server.on("/file", Reply::file(file));
    Reply closing = Reply::text("last");
    // Makes the server end the connection after this answer, so that the reconnect inside a
    // session can be observed.
    closing.headers.emplaceBack("Connection", "close");
    server.on("/closing", closing);
    Reply moved = Reply::redirect("/page");
    server.on("/moved", moved);

    {
        // Connections are kept for as long as this object lives. The inner block ends it, so the
        // requests after the block run without a session.
        const net::Session session;
        // A batch: pages, redirects and files, read whole and streamed.
        for (int part = 0; part < 3; ++part) {
            QCOMPARE(net::get({.url = server.url("/moved")}).body, "page");
            Capture capture;
            QVERIFY(stream_into(capture, {.url = server.url("/file"), .encoding = net::Encoding::Identity}));
            QCOMPARE(capture.body, file);
        }
        // Each round makes three requests: /moved, the /page it leads to, and /file. Three rounds
        // give nine, all over one connection.
        QCOMPARE(server.requests().size(), 9);
        QCOMPARE(server.connection_count(), 1);

        QCOMPARE(server.resumed_tls_sessions(), 0);

        // The server ends the connection: the next request makes a new one,
        // resuming the TLS session of the first.
        QCOMPARE(net::get({.url = server.url("/closing")}).body, "last");
        QCOMPARE(net::get({.url = server.url("/page")}).body, "page");
        QCOMPARE(net::get({.url = server.url("/page")}).body, "page");
        // /closing used up the first connection, the next /page opened the second, and the last
        // /page shared it.
        QCOMPARE(server.connection_count(), 2);
        QCOMPARE(server.resumed_tls_sessions(), tls ? 1 : 0);
    }

    // Outside a Session every request has a connection and a TLS session of its own.
    QCOMPARE(net::get({.url = server.url("/page")}).body, "page");
    QCOMPARE(net::get({.url = server.url("/page")}).body, "page");
    // Two requests outside the session add two connections to the earlier two. Neither resumes a
    // TLS session, so that count does not change.
    QCOMPARE(server.connection_count(), 4);
    QCOMPARE(server.resumed_tls_sessions(), tls ? 1 : 0);
}

void TestHttpClient::session_carries_nothing_else_over()
{
    LoopbackServer server;
    const QByteArray file = pattern(1000);
    Reply with_cookie = Reply::file(file);
    // The ETag matches the If-Range sent below, so the server honours the range and answers 206
    // instead of sending the whole file.
    with_cookie.headers.append({{"ETag", "\"v1\""}, {"Set-Cookie", "session=1; Path=/"}});
    server.on("/file", with_cookie);
    Reply hop = Reply::redirect("/page");
    hop.headers.emplaceBack("Set-Cookie", "hop=1; Path=/");
    server.on("/hop", hop);
    Reply trickle = Reply::text(pattern(20));
    // 20 bytes, two at a time, have at least nine gaps of 50 ms, or 450 ms. That is longer than
    // the 300 ms deadline given to the request before /slow, so a deadline left behind would cut
    // this one off.
    trickle.trickle = 50ms;
    trickle.trickle_piece = 2;
    server.on("/slow", trickle);
    server.on("/page", Reply::text("page"));

    const net::Session session;
    const QList<net::HeaderField> headers = {{"User-Agent", "TestAgent/1.0"},
                                             {"Referer", "https://files.example/"},
                                             {"Range", "bytes=600-"},
                                             {"If-Range", "\"v1\""}};
    const net::Response part = net::get({.url = server.url("/file"), .headers = headers});
    QCOMPARE(part.status, 206);
    QCOMPARE(part.body, file.sliced(600));
    QCOMPARE(net::get({.url = server.url("/hop"), .headers = {{"User-Agent", "Other/2.0"}}}).body, "page");
    QCOMPARE(net::get({.url = server.url("/page")}).body, "page");

    // Four requests in order: /file, /hop, the /page reached through the redirect, and the /page
    // asked for directly.
    const QList<RecordedRequest> sent = server.requests();
    QCOMPARE(sent.size(), 4);
    QCOMPARE(sent.at(0).header("range"), "bytes=600-");
    QCOMPARE(sent.at(0).header("if-range"), "\"v1\"");
    for (const RecordedRequest &request : sent) {
        QVERIFY2(!request.has_header("cookie"), request.target.constData());
        // The same client port means the same connection. The header checks are meaningful only
        // because the requests really shared one.
        QCOMPARE(request.client_port, sent.first().client_port);
    }
    // The redirect's target gets its request's own fields, the last request none.
    QCOMPARE(sent.at(2).header("user-agent"), "Other/2.0");
    QVERIFY(!sent.at(2).has_header("referer"));
    // Reusing the connection must not reuse the fields set for earlier requests; a leftover Range,
    // for instance, would quietly return part of a page.
    for (const char *name : {"user-agent", "referer", "range", "if-range"})
        QVERIFY2(!sent.at(3).has_header(name), name);

    // Limits belong to their request: an abort or a passed deadline ends
    // only its own, and a deadline met does not cut the next one short.
    const std::atomic<bool> aborted{true};
    QCOMPARE(error_of([&] { net::get({.url = server.url("/page"), .abort = &aborted}); }),
             QStringLiteral("Transfer aborted"));
    // A deadline that already lies in the past when the request is made.
    const auto passed = std::chrono::steady_clock::now() - 1s;
    QVERIFY(error_of([&] {
                net::get({.url = server.url("/page"), .deadline = passed});
            }).startsWith(u"Deadline passed"));
    const auto soon = std::chrono::steady_clock::now() + 300ms;
    QCOMPARE(net::get({.url = server.url("/page"), .deadline = soon}).body, "page");
    QCOMPARE(net::get({.url = server.url("/slow")}).body, pattern(20));
}

void TestHttpClient::early_end_leaves_no_stale_connection_data()
{
    QTest::addColumn<QString>("how");
    QTest::addRow("answer refused before its body") << "refused";
    QTest::addRow("aborted mid-body") << "aborted";
    QTest::addRow("chunk handler failed mid-body") << "failed";
    QTest::addRow("body over the cap") << "capped";
    QTest::addRow("server cut off mid-body") << "cut";
}

void TestHttpClient::early_end_leaves_no_stale_connection()
{
    QFETCH(QString, how);
    LoopbackServer server;
    const QByteArray big = pattern(1024 * 1024);
    Reply first = Reply::file(big);
    // Holding the body back partway keeps the transfer from finishing before the flag set in the
    // chunk callback is noticed.
    if (how == u"aborted")
        first.pause_after = 100000;
    if (how == u"cut")
        first.cut_off_after = 100000;
    server.on("/first", first);
    // /first consists of lower-case letters, so in upper case any leftover byte of it that slipped
    // into this answer would be seen.
    const QByteArray next = pattern(50000).toUpper();
    server.on("/next", Reply::file(next));

    const net::Session session;
    std::atomic<bool> abort{false};
    // The body has 1048576 bytes, far more than this limit of 200000, which is what the "capped"
    // row runs into.
    const net::Request request{.url = server.url("/first"), .abort = &abort, .body_limit = 200000};
    // Brings the different endings to one form. A refusal only returns false, so it is turned into
    // an Error below, and one check on `message` then covers all rows.
    const QString message = error_of([&] {
        if (how == u"capped") {
            net::get(request);
            return;
        }
        const bool whole = net::get_streamed(
            request, [&](int, const net::Headers &) { return how != u"refused"; },
            [&](QByteArrayView) {
                if (how == u"aborted")
                    abort = true;
                if (how == u"failed")
                    throw Error(QStringLiteral("disk full"));
            });
        if (!whole)
            throw Error(QStringLiteral("refused"));
    });
    // Lets go of a paused answer before the next request is made.
    server.release();
    QVERIFY2(!message.isEmpty(), "the first request did not end early");

    // The next request reads its own answer, whole, over a new connection.
    Capture capture;
    QVERIFY(stream_into(capture, {.url = server.url("/next")}));
    QCOMPARE(capture.status, 200);
    QCOMPARE(capture.body, next);
    // The first connection still had unread body on it or was broken, so it must be dropped. A
    // count of 1 would mean that it had been used again.
    QCOMPARE(server.connection_count(), 2);
}

void TestHttpClient::proxy_variables_honoured()
{
    if (!QFile::exists(TinyProxy::program))
        QSKIP("tinyproxy is not installed (tools/bootstrap installs it)");
    TinyProxy proxy;
    QVERIFY(proxy.is_running());
    LoopbackServer server;
    server.on("/page", Reply::text("page"));
    // Also points CURL_CA_BUNDLE at its certificate until the end of the test, which the https
    // requests through and around the proxy need.
    ServerFixture secure(true);
    if (!secure.problem.isEmpty())
        QSKIP(qPrintable(u"cannot make a test certificate: " % secure.problem));
    secure.server->on("/page", Reply::text("secret"));
    const QString secure_url = secure.server->url("/page");

    // One Session throughout: the variables are read for every request.
    const net::Session session;
    {
        const ProxyEnvironment environment({{"http_proxy", proxy.url()}, {"https_proxy", proxy.url()}});
        QCOMPARE(net::get({.url = server.url("/page")}).body, "page");
        // A proxy adds Via to the plain requests it forwards, so the field shows which way the
        // request came.
        QVERIFY2(server.requests().last().header("via").contains("tinyproxy"),
                 server.requests().last().header("via").constData());
        QCOMPARE(net::get({.url = secure_url}).body, "secret");
        // Inside a TLS tunnel the proxy cannot add a header, so the evidence for https is the
        // CONNECT line in its log.
        const QByteArray tunnel = "CONNECT 127.0.0.1:" + QByteArray::number(secure.server->port());
        QVERIFY2(proxy.log().contains(tunnel), proxy.log().constData());
    }
    {
        const ProxyEnvironment environment({{"http_proxy", proxy.url()},
                                            {"https_proxy", proxy.url()},
                                            {"no_proxy", QStringLiteral("localhost,127.0.0.1")}});
        // The log still holds the tunnel from the block above, so the count is compared before and
        // after instead of being expected to be zero.
        const qsizetype tunnels = proxy.log().count("CONNECT 127.0.0.1:");
        QCOMPARE(net::get({.url = server.url("/page")}).body, "page");
        QVERIFY(!server.requests().last().has_header("via"));
        QCOMPARE(net::get({.url = secure_url}).body, "secret");
        QCOMPARE(proxy.log().count("CONNECT 127.0.0.1:"), tunnels);
    }
    {
        // With an empty list all proxy variables are cleared, and the next request must go direct
        // although the session used the proxy before.
        const ProxyEnvironment environment({});
        QCOMPARE(net::get({.url = server.url("/page")}).body, "page");
        QVERIFY(!server.requests().last().has_header("via"));
    }
}

void TestHttpClient::proxy_failures_name_the_proxy_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("proxy_down");
    QTest::addRow("http, proxy down") << false << true;
    QTest::addRow("https, proxy down") << true << true;
    QTest::addRow("https, proxy refuses the tunnel") << true << false;
}

void TestHttpClient::proxy_failures_name_the_proxy()
{
    QFETCH(bool, tls);
    QFETCH(bool, proxy_down);
    // Only the row with a refusing proxy needs the program; the others merely need a port without
    // a listener.
    if (!proxy_down && !QFile::exists(TinyProxy::program))
        QSKIP("tinyproxy is not installed (tools/bootstrap installs it)");
    ServerFixture fixture(tls);
    if (!fixture.problem.isEmpty())
        QSKIP(qPrintable(u"cannot make a test certificate: " % fixture.problem));
    fixture.server->on("/page", Reply::text("page"));
    // A proxy that serves only another address refuses this client.
    std::unique_ptr<TinyProxy> refusing;
    // Nothing listens on this port, which stands for a proxy that is down. It is replaced below
    // when a running proxy is wanted.
    QString proxy_url = u"http://127.0.0.1:" % QString::number(unused_port());
    if (!proxy_down) {
        refusing = std::make_unique<TinyProxy>(QStringLiteral("192.0.2.1"));
        QVERIFY(refusing->is_running());
        proxy_url = refusing->url();
    }
    // The variable follows the scheme of the target address, and the message has to name the one
    // that was used so that the user knows what to correct.
    const char *variable = tls ? "https_proxy" : "http_proxy";
    const ProxyEnvironment environment({{variable, proxy_url}});

    const QString message = error_of([&] { net::get({.url = fixture.server->url("/page")}); });
    // Only the beginning is compared: the reason after the colon differs between a refused
    // connection and a refused tunnel.
    QVERIFY2(message.startsWith(u"Could not connect to the proxy " % proxy_url % u" (set by " %
                                QLatin1StringView(variable) % u"): "),
             qPrintable(message));
    // The client must not fall back to a direct connection when the proxy fails.
    QVERIFY(fixture.server->requests().isEmpty());
}

void TestHttpClient::abort_all_transfers()
{
    LoopbackServer server;
    Reply reply;
    reply.silent = true;
    server.on("/quiet", reply);
    server.on("/page", Reply::text("page"));

    // Started before the blocking request, since this thread cannot call for the stop itself while
    // it waits in net::get().
    std::thread stopper([] {
        std::this_thread::sleep_for(300ms);
        net::abort_all_transfers();
    });
    QElapsedTimer clock;
    clock.start();
    const QString message = error_of([&] { net::get({.url = server.url("/quiet")}); });
    // Joined ahead of the checks, because a failing check returns while the thread may still be
    // joinable.
    stopper.join();
    QCOMPARE(message, QStringLiteral("Transfer aborted"));
    QVERIFY(clock.elapsed() < 2500);

    // The abort also holds for requests made afterwards: this one fails although /page would
    // answer, and the count below shows that it was not sent.
    QCOMPARE(error_of([&] { net::get({.url = server.url("/page")}); }), QStringLiteral("Transfer aborted"));
    QCOMPARE(server.requests().size(), 1);
}

// Provides main() with a QCoreApplication, so no display is needed. The generated moc file is
// included after it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestHttpClient)
#include "tst_http_client.moc"
