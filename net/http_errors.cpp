// The wording of the client's failures, kept apart from the transfer that
// meets them: units for time-outs and sizes, and the proxy named in front of
// a failure to reach it, as libcurl's log tells which one it took.

#include "net/http_errors.h"

#include <QStringBuilder>

namespace net::http {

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

std::optional<QByteArray> proxy_note_of(QByteArrayView log_line)
{
    // libcurl tells which proxy it took only in this line of its log.
    static constexpr QByteArrayView proxy_line = "Uses proxy env variable ";
    if (!log_line.startsWith(proxy_line))
        return std::nullopt;
    // "http_proxy == 'http://host:port'"
    const QByteArrayView note = log_line.sliced(proxy_line.size()).trimmed();
    const qsizetype equals = note.indexOf(" == ");
    QByteArrayView value = equals < 0 ? note : note.sliced(equals + 4);
    if (value.size() >= 2 && value.startsWith('\'') && value.endsWith('\''))
        value = value.sliced(1, value.size() - 2);
    QByteArray named = value.toByteArray();
    if (equals > 0)
        named += " (set by " + note.first(equals).toByteArray() + ')';
    return named;
}

Error transfer_error(CURLcode result, const char *error_buffer, const QByteArray &proxy_note, int status)
{
    const QByteArray detail = QByteArray(error_buffer).trimmed();
    const QString text =
        QString::fromUtf8(detail.isEmpty() ? QByteArray(curl_easy_strerror(result)) : detail);
    // Through a proxy, a connection that fails is the one to the proxy,
    // and a receive error before any answer is a tunnel it refused to
    // open (libcurl passes no header of the proxy's own answer on).
    const bool proxy_failed = result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_PROXY ||
                              result == CURLE_PROXY || (result == CURLE_RECV_ERROR && status == 0);
    if (!proxy_note.isEmpty() && proxy_failed)
        return Error(u"Could not connect to the proxy " % QString::fromUtf8(proxy_note) % u": " % text);
    return Error(text);
}

} // namespace net::http
