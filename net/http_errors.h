#pragma once

// The texts the client's failures are told in: time-outs and sizes in
// readable units, libcurl's own reason, and the proxy a failed connection
// went through, named as libcurl took it from the environment.

#include "base/error.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

#include <curl/curl.h>

#include <chrono>
#include <optional>

namespace net::http {

// "30 seconds", "2.5 seconds".
QString seconds_text(std::chrono::milliseconds timeout);

// "32 MiB" for whole MiB, else "1000 bytes".
QString size_text(qsizetype bytes);

// The proxy named in a line of libcurl's log, "http://host:port (set by
// http_proxy)"; nullopt for a line about anything else.
std::optional<QByteArray> proxy_note_of(QByteArrayView log_line);

// The failure of a transfer that libcurl ended with `result`: its error
// buffer's text, else its text for the code, behind the proxy's name when
// the failure was in reaching the proxy. `status` is 0 until an answer came.
Error transfer_error(CURLcode result, const char *error_buffer, const QByteArray &proxy_note, int status);

} // namespace net::http
