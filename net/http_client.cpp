// The client's face: whole bodies held in memory, streamed bodies regrouped
// into chunks of one size, and the text of a body by its declared charset.
// Each request runs as one Transfer (http_transfer.cpp).

#include "net/http_client.h"

#include "net/http_errors.h"
#include "net/http_transfer.h"

#include <QStringBuilder>
#include <QStringDecoder>

#include <array>
#include <cstring>

namespace net {
namespace {

using http::Transfer;

// Skips part 0, the media type, and takes the first charset parameter: `text/html;
// Charset="utf-8"` gives utf-8. With no such parameter the result is empty, which decode_text()
// reads as UTF-8.
QByteArray charset_of(QByteArrayView content_type)
{
    const QList<QByteArray> parts = content_type.toByteArray().split(';');
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray part = parts.at(i).trimmed();
        const qsizetype equals = part.indexOf('=');
        if (equals < 0 || part.first(equals).trimmed().compare("charset", Qt::CaseInsensitive) != 0)
            continue;
        QByteArray value = part.sliced(equals + 1).trimmed();
        // The size test keeps a lone quote from counting as both ends, which would ask for a slice
        // of negative length.
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.sliced(1, value.size() - 2).trimmed();
        return value;
    }
    return {};
}

// Regroups whatever sizes the network delivers into chunk_size pieces.
class Rechunker {
public:
    explicit Rechunker(const ChunkHandler &sink)
        : sink(sink)
    {}

    void add(const char *data, size_t size)
    {
        const auto full = size_t(chunk_size);
        while (size > 0) {
            // Whole chunks pass straight from the caller's data without a copy, but only while the
            // buffer is empty, or they would overtake bytes that came earlier. With chunks of
            // 8192, 20000 bytes give two direct calls and leave 3616 buffered; 5000 more fill that
            // chunk with 4576 and leave 424.
            if (fill == 0 && size >= full) {
                sink(QByteArrayView(data, chunk_size));
                data += full;
                size -= full;
                continue;
            }
            const size_t take = std::min(size, full - fill);
            std::memcpy(buffer.data() + fill, data, take);
            fill += take;
            data += take;
            size -= take;
            if (fill == full) {
                // Emptied before the call, so that a sink that throws does not leave a delivered
                // chunk counted as pending.
                fill = 0;
                sink(QByteArrayView(buffer.data(), chunk_size));
            }
        }
    }

    // Delivers the remainder once the body is complete. add() never leaves a full buffer behind,
    // so this chunk is shorter than chunk_size, and a body of an exact multiple adds none.
    void flush()
    {
        if (fill == 0)
            return;
        const auto size = qsizetype(fill);
        fill = 0;
        sink(QByteArrayView(buffer.data(), size));
    }

private:
    // Held by reference: the handler must outlive this object, as the one passed to get_streamed()
    // does.
    const ChunkHandler &sink;
    std::array<char, chunk_size> buffer;
    size_t fill = 0;
};

} // namespace

bool Headers::contains(QByteArrayView name) const
{
    for (const HeaderField &field : list)
        if (field.name.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QByteArray Headers::value(QByteArrayView name) const
{
    for (const HeaderField &field : list)
        if (field.name.compare(name, Qt::CaseInsensitive) == 0)
            return field.value;
    return {};
}

QString Response::text() const
{
    return decode_text(body, headers.value("content-type"));
}

Response get(const Request &request)
{
    Response response;
    const ResponseHandler on_response = [&](int, const Headers &headers) {
        // A hint only: a coded body grows when decoded.
        bool ok = false;
        const qint64 length = headers.value("content-length").toLongLong(&ok);
        // A length beyond body_limit reserves nothing, so a server cannot claim memory by
        // announcing a size; a missing or malformed one leaves the body to grow as it arrives.
        if (ok && length > 0 && length <= request.body_limit)
            response.body.reserve(qsizetype(length));
        return true;
    };
    Transfer transfer(request, on_response, [&](const char *data, size_t size) {
        // Compares with the room left, before appending, so the body never passes the limit: with
        // 90 of 100 bytes held, 10 more fit and 11 throw.
        if (size > size_t(request.body_limit - response.body.size()))
            throw Error(u"The response from " % request.url % u" is larger than " %
                        http::size_text(request.body_limit));
        response.body.append(data, qsizetype(size));
    });
    // The result can be ignored, since the response handler above refuses nothing.
    transfer.run();
    response.status = transfer.status;
    response.headers = transfer.headers;
    response.url = transfer.final_url;
    return response;
}

bool get_streamed(const Request &request, const ResponseHandler &on_response, const ChunkHandler &on_chunk,
                  qint64 *received)
{
    Rechunker chunks(on_chunk);
    Transfer transfer(request, on_response, [&](const char *data, size_t size) { chunks.add(data, size); });
    transfer.received = received;
    if (!transfer.run())
        return false;
    // Reached only after a complete body; when run() throws, the buffered tail is dropped with the
    // Rechunker.
    chunks.flush();
    return true;
}

QString decode_text(QByteArrayView body, QByteArrayView content_type)
{
    const QByteArray charset = charset_of(content_type);
    if (!charset.isEmpty()) {
        QStringDecoder decoder(charset.constData());
        // A charset name the decoder does not know makes it invalid, and the body falls through to
        // UTF-8.
        if (decoder.isValid())
            return decoder.decode(body);
    }
    QStringDecoder utf8(QStringDecoder::Utf8);
    return utf8.decode(body);
}

Error status_error(int status, const QString &url)
{
    return Error(u"HTTP status " % QString::number(status) % u" for " % url);
}

} // namespace net
