#pragma once

#include "net/http_client.h"

#include <QByteArrayView>
#include <QtGlobal>

#include <optional>

// Reading the header values a transfer acts on. Pure functions, exposed for
// the fuzz targets.
namespace net {

// A decimal count of bytes, nothing else (no sign, no spaces), as a
// Content-Length holds it; nullopt otherwise.
std::optional<qint64> parse_count(QByteArrayView text);

// A Content-Range value: "bytes {first}-{last}/{complete}", where either
// side may be "*"; nullopt for anything else or a span that cannot lie in
// the file.
struct ContentRange {
    qint64 first = -1; // -1 in "bytes */{complete}"
    qint64 last = -1;
    qint64 complete = -1; // -1 when the server gives "*"
};
std::optional<ContentRange> parse_content_range(QByteArrayView value);

// The Content-Length of an answer; 0 when the header is absent. Throws
// Error when it is not a count.
qint64 content_length(const Headers &headers);

// Whether the body is content-coded (any Content-Encoding but "identity").
bool content_coded(const Headers &headers);

} // namespace net
