// libcurl's one initialisation, the switch that aborts every transfer, and
// the Sessions that let a thread's requests share one easy handle, with its
// connections and TLS sessions.

#include "net/http_session.h"

#include <QStringBuilder>

#include <atomic>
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

namespace {

std::once_flag init_once;
CURLcode init_result = CURLE_OK;
std::atomic<bool> abort_everything{false};

thread_local Session *current_session = nullptr;

} // namespace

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

namespace http {

void ensure_initialised()
{
    global_init();
    if (init_result != CURLE_OK)
        throw Error(u"Could not initialise libcurl: " % QString::fromUtf8(curl_easy_strerror(init_result)));
}

bool all_transfers_aborted()
{
    return abort_everything.load(std::memory_order_relaxed);
}

CURL *HandleLease::acquire()
{
    session = current_session;
    if (session) {
        if (CURL *shared = SessionAccess::take(*session))
            return easy = shared;
        session = nullptr;
    }
    own_handle.reset(curl_easy_init());
    if (!own_handle)
        throw Error(QStringLiteral("Could not create a libcurl handle"));
    return easy = own_handle.get();
}

void HandleLease::release()
{
    if (!session)
        return;
    // No cookie engine is ever switched on, so none survives the reset.
    curl_easy_reset(easy);
    SessionAccess::give_back(*session);
}

} // namespace http
} // namespace net
