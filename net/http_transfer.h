#pragma once

// One GET through one easy handle: the options it is set up with, libcurl's
// callbacks that follow its headers, body, idle time and abort, and what the
// transfer's end means for the caller.

#include "net/http_client.h"
#include "net/http_session.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <functional>

namespace net::http {

using Clock = std::chrono::steady_clock;

// Receives the body's bytes as libcurl hands them over.
using DataSink = std::function<void(const char *data, size_t size)>;

// The C callbacks never let an exception out: they store it, make libcurl
// end the transfer, and run() rethrows it.
class Transfer {
public:
    Transfer(const Request &request, const ResponseHandler &on_response, DataSink on_data)
        : request(request)
        , on_response(on_response)
        , on_data(std::move(on_data))
    {}

    // True when the whole body has been passed on, false when refused.
    bool run();

    int status = 0;
    Headers headers;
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
        return all_transfers_aborted() || (request.abort && request.abort->load(std::memory_order_relaxed));
    }
    void header_line(QByteArrayView line);
    // Sets every option of the easy handle; the first failure, else CURLE_OK.
    CURLcode configure(const QByteArray &url, curl_slist *header_list);
    // What run() returns or throws once curl_easy_perform has ended with result.
    bool outcome(CURLcode result);
    // The response that ends a header block is final unless libcurl goes on
    // past it: an interim 1xx or a redirect that names its target.
    bool is_final() const
    {
        return status >= 200 && !(status / 100 == 3 && !headers.value("location").isEmpty());
    }
    bool deliver_response();
    // Notes that the server is alive; false when the transfer is to end now.
    bool still_wanted();

    const Request &request;
    const ResponseHandler &on_response;
    DataSink on_data;
    HandleLease handle;
    CURL *easy = nullptr;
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

} // namespace net::http
