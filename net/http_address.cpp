// The addresses a transfer may go to, checked before libcurl sees them: the
// request's own, which libcurl would complete by guessing a scheme, and each
// redirect, which must not leave https for plain http.

#include "net/http_address.h"

#include "base/error.h"
#include "net/curl_handles.h"

#include <QByteArrayView>
#include <QStringBuilder>

namespace net::http {
namespace {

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

} // namespace

// libcurl would guess "http://" for an address without a scheme, so every
// address is parsed here first, without guessing.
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

void check_redirect(CURL *easy, const QByteArray &location)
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

} // namespace net::http
