#include "net/http_client.h"

#include <QScopeGuard>
#include <QStringDecoder>

#include <curl/curl.h>

#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

namespace net {

// The client's way into a Session.
struct SessionAccess {
    // The Session's handle, null while another request of the thread uses it.
    static CURL *take(Session &session)
    {
        if (session.busy)
            return nullptr;
        if (!session.handle)
            session.handle = curl_easy_init();
        session.busy = session.handle != nullptr;
        return static_cast<CURL *>(session.handle);
    }
    static void give_back(Session &session) { session.busy = false; }
};

} // namespace net

namespace {

using Clock = std::chrono::steady_clock;

// libcurl's default of 16 KiB costs throughput on fast links; 256 KiB is
// within what libcurl accepts and still small beside a transfer.
constexpr long receive_buffer_size = 256 * 1024;

std::once_flag init_once;
CURLcode init_result = CURLE_OK;
std::atomic<bool> abort_everything{false};

struct EasyDeleter {
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU *url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
    void operator()(char *text) const { curl_free(text); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

void ensure_initialised()
{
    net::global_init();
    if (init_result != CURLE_OK)
        throw Error(u"Could not initialise libcurl: " % QString::fromUtf8(curl_easy_strerror(init_result)));
}

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
bool has_scheme(const QString &url)
{
    const qsizetype colon = url.indexOf(u':');
    if (colon <= 0 || !url.front().isLetter() || url.front().unicode() > 0x7f)
        return false;
    for (qsizetype i = 1; i < colon; ++i) {
        const QChar c = url.at(i);
        const bool ascii_alnum = c.unicode() < 0x80 && c.isLetterOrNumber();
        if (!ascii_alnum && c != u'+' && c != u'-' && c != u'.')
            return false;
    }
    return true;
}

// libcurl would guess "http://" for an address without a scheme, so every
// address is parsed here first, without guessing. Spaces and non-ASCII
// characters are percent-encoded the way libcurl treats a redirect target.
QByteArray checked_url(const QString &url)
{
    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle)
        throw Error(QStringLiteral("Out of memory"));
    const QByteArray utf8 = url.toUtf8();
    const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, utf8.constData(),
                                      CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE);
    if (rc != CURLUE_OK) {
        // "host:8080/x" has no scheme either, though its "host:" looks like one.
        if (!has_scheme(url) || !url.contains(u"://"))
            throw Error(u"Invalid address \"" % url %
                        u"\": it has no scheme; only absolute http:// and https:// addresses can be fetched");
        throw Error(u"Invalid address \"" % url % u"\": " % QString::fromUtf8(curl_url_strerror(rc)));
    }
    char *raw = nullptr;
    curl_url_get(handle.get(), CURLUPART_SCHEME, &raw, 0);
    const CurlString scheme(raw);
    const QByteArrayView name = scheme ? QByteArrayView(scheme.get()) : QByteArrayView();
    if (name != "http" && name != "https")
        throw Error(u"Unsupported scheme \"" % QString::fromUtf8(name) % u"\" in address \"" % url %
                    u"\": only http and https are fetched");
    raw = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK || !raw)
        throw Error(u"Invalid address \"" % url % u'"');
    const CurlString full(raw);
    return QByteArray(full.get());
}

QString seconds_text(std::chrono::milliseconds timeout)
{
    const auto ms = timeout.count();
    if (ms % 1000 == 0)
        return QString::number(ms / 1000) % u" seconds";
    return QString::number(double(ms) / 1000.0) % u" seconds";
}

QString size_text(qsizetype bytes)
{
    constexpr qsizetype mib = 1024 * 1024;
    if (bytes >= mib && bytes % mib == 0)
        return QString::number(bytes / mib) % u" MiB";
    return QString::number(bytes) % u" bytes";
}

int parse_status(QByteArrayView status_line)
{
    // "HTTP/1.1 200 OK" or "HTTP/2 200"
    const qsizetype space = status_line.indexOf(' ');
    if (space < 0)
        return 0;
    QByteArrayView rest = status_line.sliced(space + 1).trimmed();
    const qsizetype end = rest.indexOf(' ');
    if (end >= 0)
        rest = rest.first(end);
    bool ok = false;
    const int status = rest.toInt(&ok);
    return ok ? status : 0;
}

QByteArray charset_of(QByteArrayView content_type)
{
    const QList<QByteArray> parts = content_type.toByteArray().split(';');
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray part = parts.at(i).trimmed();
        const qsizetype equals = part.indexOf('=');
        if (equals < 0 || part.first(equals).trimmed().compare("charset", Qt::CaseInsensitive) != 0)
            continue;
        QByteArray value = part.sliced(equals + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.sliced(1, value.size() - 2).trimmed();
        return value;
    }
    return {};
}

thread_local net::Session *current_session = nullptr;

using DataSink = std::function<void(const char *data, size_t size)>;

// The request's header fields as libcurl takes them; throws on a field that
// would break the request apart.
std::unique_ptr<curl_slist, SlistDeleter> header_list_of(const net::Request &request)
{
    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    for (const net::HeaderField &field : request.headers) {
        if (field.name.isEmpty() || field.name.contains(':') || field.name.contains('\n') ||
            field.name.contains('\r') || field.value.contains('\n') || field.value.contains('\r'))
            throw Error(u"Invalid request header \"" % QString::fromUtf8(field.name) % u'"');
        // "Name;" is libcurl's way to send a field with an empty value.
        const QByteArray line = field.value.isEmpty() ? QByteArray(field.name + ';')
                                                      : QByteArray(field.name + ": " + field.value);
        curl_slist *appended = curl_slist_append(header_list.get(), line.constData());
        if (!appended)
            throw Error(QStringLiteral("Out of memory"));
        (void)header_list.release();
        header_list.reset(appended);
    }

    return header_list;
}

// One GET through one easy handle. The C callbacks never let an exception
// out: they store it, make libcurl end the transfer, and run() rethrows it.
class Transfer {
public:
    Transfer(const net::Request &request, const net::ResponseHandler &on_response, DataSink on_data)
        : request(request)
        , on_response(on_response)
        , on_data(std::move(on_data))
    {}

    // True when the whole body has been passed on, false when refused.
    bool run();

    int status = 0;
    net::Headers headers;
    QString final_url;
    // When set, the count of body bytes received, updated before each
    // delivery of body data.
    qint64 *received = nullptr;

private:
    static size_t header_callback(char *buffer, size_t size, size_t count, void *self);
    static size_t write_callback(char *data, size_t size, size_t count, void *self);
    static int progress_callback(void *self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    static int prereq_callback(void *self, char *, char *, int, int);
    static int debug_callback(CURL *, curl_infotype type, char *data, size_t size, void *self);

    bool abort_requested() const
    {
        return abort_everything.load(std::memory_order_relaxed) ||
               (request.abort && request.abort->load(std::memory_order_relaxed));
    }
    void header_line(QByteArrayView line);
    // Sets every option of the easy handle; the first failure, else CURLE_OK.
    CURLcode configure(const QByteArray &url, curl_slist *header_list);
    // What run() returns or throws once curl_easy_perform has ended with result.
    bool outcome(CURLcode result);
    // Throws when the redirect just received would take an https transfer
    // to a plain http address.
    void check_redirect() const;
    // The response that ends a header block is final unless libcurl goes on
    // past it: an interim 1xx or a redirect that names its target.
    bool is_final() const
    {
        return status >= 200 && !(status / 100 == 3 && !headers.value("location").isEmpty());
    }
    bool deliver_response();
    // Notes that the server is alive; false when the transfer is to end now.
    bool still_wanted();
    // The easy handle of the thread's Session, reset to no options, else
    // one of this request's own.
    CURL *acquire_handle();
    void release_handle();

    const net::Request &request;
    const net::ResponseHandler &on_response;
    DataSink on_data;
    CURL *easy = nullptr;
    std::unique_ptr<CURL, EasyDeleter> own_handle;
    net::Session *session = nullptr;
    // "http://host:port (set by http_proxy)" when libcurl took a proxy from
    // the environment for this request.
    QByteArray proxy_note;

    char error_buffer[CURL_ERROR_SIZE] = {};
    Clock::time_point last_activity = Clock::now();
    bool delivered = false; // on_response has seen the current response
    bool accepted = false;
    bool refused = false;
    bool aborted = false;
    bool timed_out = false;
    bool past_deadline = false;
    std::exception_ptr failure;
};

bool Transfer::still_wanted()
{
    last_activity = Clock::now();
    if (abort_requested())
        aborted = true;
    return !aborted;
}

bool Transfer::deliver_response()
{
    delivered = true;
    accepted = on_response(status, headers);
    refused = !accepted;
    return accepted;
}

void Transfer::header_line(QByteArrayView line)
{
    if (line.startsWith("HTTP/")) {
        // Every redirect and interim response passes through here too.
        status = parse_status(line.trimmed());
        headers = {};
        delivered = false;
        accepted = false;
        return;
    }
    if (delivered) // trailers after the body
        return;
    const QByteArrayView content = line.trimmed();
    if (content.isEmpty())
        return;
    const qsizetype colon = content.indexOf(':');
    if (colon <= 0 || line.front() == ' ' || line.front() == '\t')
        return;
    headers.append(
        {content.first(colon).trimmed().toByteArray(), content.sliced(colon + 1).trimmed().toByteArray()});
}

size_t Transfer::header_callback(char *buffer, size_t size, size_t count, void *self)
{
    auto &transfer = *static_cast<Transfer *>(self);
    const size_t length = size * count;
    try {
        if (!transfer.still_wanted())
            return 0;
        const QByteArrayView line(buffer, qsizetype(length));
        const bool block_end = line == "\r\n" || line == "\n";
        transfer.header_line(line);
        if (block_end && transfer.status / 100 == 3 && !transfer.headers.value("location").isEmpty())
            transfer.check_redirect();
        if (block_end && !transfer.delivered && transfer.is_final() && !transfer.deliver_response())
            return 0;
        return length;
    } catch (...) {
        transfer.failure = std::current_exception();
        return 0;
    }
}

size_t Transfer::write_callback(char *data, size_t size, size_t count, void *self)
{
    auto &transfer = *static_cast<Transfer *>(self);
    const size_t length = size * count;
    try {
        if (!transfer.still_wanted())
            return CURL_WRITEFUNC_ERROR;
        if (!transfer.delivered && !transfer.deliver_response())
            return CURL_WRITEFUNC_ERROR;
        if (!transfer.accepted)
            return CURL_WRITEFUNC_ERROR;
        if (transfer.received) {
            curl_off_t count = 0;
            if (curl_easy_getinfo(transfer.easy, CURLINFO_SIZE_DOWNLOAD_T, &count) == CURLE_OK)
                *transfer.received = qint64(count);
        }
        if (length > 0)
            transfer.on_data(data, length);
        return length;
    } catch (...) {
        transfer.failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
}

void Transfer::check_redirect() const
{
    // While a response's headers arrive, the effective address is the one
    // that response answers.
    char *current = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || !current ||
        qstrnicmp(current, "https:", 6) != 0)
        return;
    std::unique_ptr<CURLU, UrlDeleter> target(curl_url());
    if (!target)
        throw Error(QStringLiteral("Out of memory"));
    const QByteArray location = headers.value("location");
    // Resolved the way libcurl resolves it; one it cannot resolve fails there.
    if (curl_url_set(target.get(), CURLUPART_URL, current, 0) != CURLUE_OK ||
        curl_url_set(target.get(), CURLUPART_URL, location.constData(),
                     CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE) != CURLUE_OK)
        return;
    char *raw = nullptr;
    curl_url_get(target.get(), CURLUPART_SCHEME, &raw, 0);
    const CurlString scheme(raw);
    if (!scheme || QByteArrayView(scheme.get()) != "http")
        return;
    raw = nullptr;
    curl_url_get(target.get(), CURLUPART_URL, &raw, 0);
    const CurlString full(raw);
    throw Error(u"Refused a redirect from https to plain http: " % QString::fromUtf8(current) % u" -> " %
                QString::fromUtf8(full ? full.get() : location.constData()));
}

// Runs once a connection is up, before the request goes out: the connection
// and the first wait for data each get the whole time-out.
int Transfer::prereq_callback(void *self, char *, char *, int, int)
{
    static_cast<Transfer *>(self)->last_activity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// Sees every byte received, also those that never reach the write callback
// (a redirect's body, chunk-size lines, compressed data not yet inflated):
// all of them show that the server is alive.
int Transfer::debug_callback(CURL *, curl_infotype type, char *data, size_t size, void *self)
{
    auto &transfer = *static_cast<Transfer *>(self);
    if (type == CURLINFO_HEADER_IN || type == CURLINFO_DATA_IN || type == CURLINFO_SSL_DATA_IN)
        transfer.last_activity = Clock::now();
    // libcurl tells which proxy it took only in this line of its log.
    static constexpr QByteArrayView proxy_line = "Uses proxy env variable ";
    const QByteArrayView text(data, qsizetype(size));
    if (type == CURLINFO_TEXT && text.startsWith(proxy_line)) {
        try {
            // "http_proxy == 'http://host:port'"
            const QByteArrayView note = text.sliced(proxy_line.size()).trimmed();
            const qsizetype equals = note.indexOf(" == ");
            QByteArrayView value = equals < 0 ? note : note.sliced(equals + 4);
            if (value.size() >= 2 && value.startsWith('\'') && value.endsWith('\''))
                value = value.sliced(1, value.size() - 2);
            transfer.proxy_note = value.toByteArray();
            if (equals > 0)
                transfer.proxy_note += " (set by " + note.first(equals).toByteArray() + ')';
        } catch (...) {
            transfer.proxy_note.clear();
        }
    }
    return 0;
}

// Runs often while data flows and about once a second while idle.
int Transfer::progress_callback(void *self, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto &transfer = *static_cast<Transfer *>(self);
    if (transfer.abort_requested()) {
        transfer.aborted = true;
        return 1;
    }
    const Clock::time_point now = Clock::now();
    const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - transfer.last_activity);
    if (idle > transfer.request.timeout) {
        transfer.timed_out = true;
        return 1;
    }
    if (transfer.request.deadline && now >= *transfer.request.deadline) {
        transfer.past_deadline = true;
        return 1;
    }
    return 0;
}

CURLcode Transfer::configure(const QByteArray &url, curl_slist *header_list)
{
    const QByteArray ca_file =
        !qEnvironmentVariableIsEmpty("CURL_CA_BUNDLE") ? qgetenv("CURL_CA_BUNDLE") : qgetenv("SSL_CERT_FILE");
    const long connect_ms = long(std::max<std::chrono::milliseconds::rep>(request.timeout.count(), 1));

    CURLcode setup = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (setup == CURLE_OK)
            setup = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_URL, url.constData());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, long(net::max_redirects));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, error_buffer);
    set(CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    set(CURLOPT_BUFFERSIZE, receive_buffer_size);
    // Unset, libcurl would hand a coded body over undecoded; "" asks for all
    // it can decode, and any value makes it decode what the server sends.
    set(CURLOPT_ACCEPT_ENCODING, request.encoding == net::Encoding::Any ? "" : "identity");
    // Named rather than left to the TLS library's configuration.
    set(CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file.isEmpty())
        set(CURLOPT_CAINFO, ca_file.constData());
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (header_list)
        set(CURLOPT_HTTPHEADER, header_list);
    set(CURLOPT_HEADERFUNCTION, &Transfer::header_callback);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Transfer::write_callback);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_XFERINFOFUNCTION, &Transfer::progress_callback);
    set(CURLOPT_XFERINFODATA, this);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_PREREQFUNCTION, &Transfer::prereq_callback);
    set(CURLOPT_PREREQDATA, this);
    set(CURLOPT_DEBUGFUNCTION, &Transfer::debug_callback);
    set(CURLOPT_DEBUGDATA, this);
    set(CURLOPT_VERBOSE, 1L);
    // Ending a transfer does not wait for a name lookup still under way, so
    // an abort or a time-out takes effect at once.
    set(CURLOPT_QUICK_EXIT, 1L);
    // The progress callback sees the deadline only about once a second while
    // the server is silent; libcurl's own limit ends the transfer on time.
    if (request.deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*request.deadline - Clock::now());
        if (left.count() <= 0)
            past_deadline = true;
        else
            set(CURLOPT_TIMEOUT_MS, long(left.count()));
    }
    return setup;
}

bool Transfer::outcome(CURLcode result)
{
    if (failure)
        std::rethrow_exception(failure);
    if (refused)
        return false;
    if (aborted)
        throw Error(QStringLiteral("Transfer aborted"));
    if (timed_out)
        throw Error(u"Timed out after " % seconds_text(request.timeout) % u" without data from " %
                    request.url);
    if (past_deadline)
        throw Error(u"Deadline passed while fetching " % request.url);
    if (result != CURLE_OK) {
        const QByteArray detail = QByteArray(error_buffer).trimmed();
        const QString text =
            QString::fromUtf8(detail.isEmpty() ? QByteArray(curl_easy_strerror(result)) : detail);
        // Through a proxy, a connection that fails is the one to the proxy,
        // and a receive error before any answer is a tunnel it refused to
        // open (libcurl passes no header of the proxy's own answer on).
        const bool proxy_failed = result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_PROXY ||
                                  result == CURLE_PROXY || (result == CURLE_RECV_ERROR && status == 0);
        if (!proxy_note.isEmpty() && proxy_failed)
            throw Error(u"Could not connect to the proxy " % QString::fromUtf8(proxy_note) % u": " % text);
        throw Error(text);
    }

    char *effective = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        final_url = QString::fromUtf8(effective);
    // A response without body bytes, or one not recognised as final while
    // its headers arrived, still reaches the caller.
    if (!delivered) {
        long code = 0;
        if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code > 0)
            status = int(code);
        return deliver_response();
    }
    return accepted;
}

bool Transfer::run()
{
    ensure_initialised();
    const QByteArray url = checked_url(request.url);
    if (abort_requested())
        throw Error(QStringLiteral("Transfer aborted"));

    const std::unique_ptr<curl_slist, SlistDeleter> header_list = header_list_of(request);
    easy = acquire_handle();
    // The shared handle keeps no pointer into this transfer once it is over.
    const auto release = qScopeGuard([this] { release_handle(); });

    const CURLcode setup = configure(url, header_list.get());
    if (setup != CURLE_OK)
        throw Error(u"Could not set up the transfer: " % QString::fromUtf8(curl_easy_strerror(setup)));
    if (past_deadline)
        throw Error(u"Deadline passed before " % request.url % u" was fetched");

    last_activity = Clock::now();
    const CURLcode result = curl_easy_perform(easy);
    if (request.deadline && result == CURLE_OPERATION_TIMEDOUT && Clock::now() >= *request.deadline)
        past_deadline = true;

    return outcome(result);
}

CURL *Transfer::acquire_handle()
{
    session = current_session;
    if (session) {
        if (CURL *shared = net::SessionAccess::take(*session))
            return shared;
        session = nullptr;
    }
    own_handle.reset(curl_easy_init());
    if (!own_handle)
        throw Error(QStringLiteral("Could not create a libcurl handle"));
    return own_handle.get();
}

void Transfer::release_handle()
{
    if (!session)
        return;
    // Options back to their defaults; connections, TLS sessions and the
    // name cache stay. No cookie engine is ever switched on.
    curl_easy_reset(easy);
    net::SessionAccess::give_back(*session);
}

// Regroups whatever sizes the network delivers into chunk_size pieces.
class Rechunker {
public:
    explicit Rechunker(const net::ChunkHandler &sink)
        : sink(sink)
    {}

    void add(const char *data, size_t size)
    {
        const auto full = size_t(net::chunk_size);
        while (size > 0) {
            if (fill == 0 && size >= full) {
                sink(QByteArrayView(data, net::chunk_size));
                data += full;
                size -= full;
                continue;
            }
            const size_t take = std::min(size, full - fill);
            std::memcpy(buffer.data() + fill, data, take);
            fill += take;
            data += take;
            size -= take;
            if (fill == full) {
                fill = 0;
                sink(QByteArrayView(buffer.data(), net::chunk_size));
            }
        }
    }

    void flush()
    {
        if (fill == 0)
            return;
        const auto size = qsizetype(fill);
        fill = 0;
        sink(QByteArrayView(buffer.data(), size));
    }

private:
    const net::ChunkHandler &sink;
    std::array<char, net::chunk_size> buffer;
    size_t fill = 0;
};

} // namespace

namespace net {

void global_init()
{
    std::call_once(init_once, [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Session::Session()
    : outer(current_session)
{
    current_session = this;
}

Session::~Session()
{
    current_session = outer;
    if (handle)
        curl_easy_cleanup(static_cast<CURL *>(handle));
}

void abort_all_transfers()
{
    abort_everything.store(true);
}

bool Headers::contains(QByteArrayView name) const
{
    for (const HeaderField &field : list)
        if (field.name.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QByteArray Headers::value(QByteArrayView name) const
{
    for (const HeaderField &field : list)
        if (field.name.compare(name, Qt::CaseInsensitive) == 0)
            return field.value;
    return {};
}

QString Response::text() const
{
    return decode_text(body, headers.value("content-type"));
}

Response get(const Request &request)
{
    Response response;
    const ResponseHandler on_response = [&](int, const Headers &headers) {
        // A hint only: a coded body grows when decoded.
        bool ok = false;
        const qint64 length = headers.value("content-length").toLongLong(&ok);
        if (ok && length > 0 && length <= request.body_limit)
            response.body.reserve(qsizetype(length));
        return true;
    };
    Transfer transfer(request, on_response, [&](const char *data, size_t size) {
        if (size > size_t(request.body_limit - response.body.size()))
            throw Error(u"The response from " % request.url % u" is larger than " %
                        size_text(request.body_limit));
        response.body.append(data, qsizetype(size));
    });
    transfer.run();
    response.status = transfer.status;
    response.headers = transfer.headers;
    response.url = transfer.final_url;
    return response;
}

bool get_streamed(const Request &request, const ResponseHandler &on_response, const ChunkHandler &on_chunk,
                  qint64 *received)
{
    Rechunker chunks(on_chunk);
    Transfer transfer(request, on_response, [&](const char *data, size_t size) { chunks.add(data, size); });
    transfer.received = received;
    if (!transfer.run())
        return false;
    chunks.flush();
    return true;
}

QString decode_text(QByteArrayView body, QByteArrayView content_type)
{
    const QByteArray charset = charset_of(content_type);
    if (!charset.isEmpty()) {
        QStringDecoder decoder(charset.constData());
        if (decoder.isValid())
            return decoder.decode(body);
    }
    QStringDecoder utf8(QStringDecoder::Utf8);
    return utf8.decode(body);
}

Error status_error(int status, const QString &url)
{
    return Error(u"HTTP status " % QString::number(status) % u" for " % url);
}

} // namespace net
