#pragma once

// Which addresses the client fetches: only absolute http:// and https://
// ones, parsed here without libcurl's guessing, and no redirect that would
// take an https transfer down to plain http.

#include <QByteArray>
#include <QString>

#include <curl/curl.h>

namespace net::http {

// The address as libcurl is to take it; throws Error for one without a
// scheme, with another scheme than http or https, or that does not parse.
// Spaces and non-ASCII characters are percent-encoded the way libcurl
// treats a redirect target.
QByteArray checked_url(const QString &url);

// Throws Error when the redirect to `location` that `easy` has just
// received would take an https transfer to a plain http address.
void check_redirect(CURL *easy, const QByteArray &location);

} // namespace net::http
