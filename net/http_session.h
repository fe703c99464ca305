#pragma once

// libcurl's state for the whole process (its one initialisation, the abort
// of every transfer) and the easy handle one request borrows: its thread's
// Session's when there is one free, else one of its own.

#include "net/curl_handles.h"
#include "net/http_client.h"

#include <curl/curl.h>

#include <memory>

namespace net::http {

// Throws Error when libcurl could not be initialised.
void ensure_initialised();

// Whether abort_all_transfers() was called.
bool all_transfers_aborted();

// The easy handle of one request.
class HandleLease final {
public:
    HandleLease() = default;
    HandleLease(const HandleLease &) = delete;
    HandleLease &operator=(const HandleLease &) = delete;

    // The easy handle of the thread's Session, reset to no options, else
    // one of this request's own. Throws when none can be made.
    CURL *acquire();
    // Gives a Session's handle back with its options reset; connections,
    // TLS sessions and the name cache stay. An own handle lives on with the
    // lease.
    void release();

private:
    CURL *easy = nullptr;
    std::unique_ptr<CURL, EasyDeleter> own_handle;
    Session *session = nullptr;
};

} // namespace net::http
