/*
 * Parses the header fields that describe a body's size, range and coding. Both number readers go
 * through one strict digit parser, so signs, inner spaces and oversized values are refused. A
 * malformed range yields nullopt, while a malformed length throws.
 */
#include "net/http_headers.h"

#include "base/error.h"

#include <QStringBuilder>

namespace net {

std::optional<qint64> parse_count(QByteArrayView text)
{
    // Eighteen digits always fit a qint64, so the sum below cannot overflow; leading zeros count
    // towards the limit.
    if (text.isEmpty() || text.size() > 18)
        return std::nullopt;
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<ContentRange> parse_content_range(QByteArrayView value)
{
    value = value.trimmed();
    if (value.size() < 6 || QByteArrayView(value.first(6)).compare("bytes ", Qt::CaseInsensitive) != 0)
        return std::nullopt;
    value = value.sliced(6).trimmed();
    const qsizetype slash = value.indexOf('/');
    if (slash < 0)
        return std::nullopt;
    const QByteArrayView span = value.first(slash).trimmed();
    const QByteArrayView length = value.sliced(slash + 1).trimmed();
    ContentRange range;
    if (length != "*") {
        const auto complete = parse_count(length);
        if (!complete)
            return std::nullopt;
        range.complete = *complete;
    }
    if (span == "*")
        return range;
    const qsizetype dash = span.indexOf('-');
    if (dash < 0)
        return std::nullopt;
    const auto first = parse_count(span.first(dash));
    const auto last = parse_count(span.sliced(dash + 1));
    // The last position is inclusive: "bytes 0-99/100" passes, "bytes 0-100/100" does not. With
    // "*" as length the upper bound goes unchecked.
    if (!first || !last || *last < *first || (range.complete >= 0 && *last >= range.complete))
        return std::nullopt;
    range.first = *first;
    range.last = *last;
    return range;
}

qint64 content_length(const Headers &headers)
{
    const QByteArray value = headers.value("content-length");
    // An absent field and a declared length of 0 both return 0.
    if (value.isNull())
        return 0;
    const auto length = parse_count(value);
    if (!length)
        throw Error(u"Invalid Content-Length \"" % QString::fromLatin1(value) % u'"');
    return *length;
}

bool content_coded(const Headers &headers)
{
    const QByteArray coding = headers.value("content-encoding");
    return !coding.isEmpty() && coding.compare("identity", Qt::CaseInsensitive) != 0;
}

} // namespace net
