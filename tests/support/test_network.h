#pragma once

#include "base/error.h"
#include "net/http_client.h"

#include <QString>
#include <QtGlobal>

// Network set-up shared by the tests that talk to the loopback server.

// Requests go straight to the loopback server, whatever the shell's proxy
// settings; then the HTTP library is ready for threads.
inline void prepare_loopback_network()
{
    for (const char *name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        qunsetenv(name);
    net::global_init();
}

// The message of the Error that call throws, empty when it throws none.
template <typename Call> QString error_of(Call &&call)
{
    try {
        call();
    } catch (const Error &error) {
        return error.message();
    }
    return {};
}
