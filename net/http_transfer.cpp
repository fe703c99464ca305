// One GET through one easy handle, start to end: the handle borrowed and set
// up, libcurl's callbacks that follow each header line, body write and idle
// second, and the result they leave turned into a return or an Error.

#include "net/http_transfer.h"

#include "base/error.h"
#include "net/curl_handles.h"
#include "net/http_address.h"
#include "net/http_errors.h"

#include <QScopeGuard>
#include <QStringBuilder>

#include <algorithm>
#include <memory>
#include <optional>

namespace net::http {
namespace {

// libcurl's default of 16 KiB costs throughput on fast links; 256 KiB is
// within what libcurl accepts and still small beside a transfer.
constexpr long receive_buffer_size = 256 * 1024;

// The request's header fields as libcurl takes them; throws on a field that
// would break the request apart.
std::unique_ptr<curl_slist, SlistDeleter> header_list_of(const Request &request)
{
    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    for (const HeaderField &field : request.headers) {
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

} // namespace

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
            check_redirect(transfer.easy, transfer.headers.value("location"));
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
    // libcurl names the proxy it took from the environment only in its log.
    if (type == CURLINFO_TEXT) {
        try {
            if (std::optional<QByteArray> note = proxy_note_of(QByteArrayView(data, qsizetype(size))))
                transfer.proxy_note = std::move(*note);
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
    set(CURLOPT_MAXREDIRS, long(max_redirects));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, error_buffer);
    set(CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    set(CURLOPT_BUFFERSIZE, receive_buffer_size);
    // Unset, libcurl would hand a coded body over undecoded; "" asks for all
    // it can decode, and any value makes it decode what the server sends.
    set(CURLOPT_ACCEPT_ENCODING, request.encoding == Encoding::Any ? "" : "identity");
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
    if (result != CURLE_OK)
        throw transfer_error(result, error_buffer, proxy_note, status);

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
    easy = handle.acquire();
    // The shared handle keeps no pointer into this transfer once it is over.
    const auto release = qScopeGuard([this] { handle.release(); });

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

} // namespace net::http
