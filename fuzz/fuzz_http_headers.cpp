// The Content-Length and Content-Range values a transfer reads.
#include "fuzz_text.h"
#include "net/http_headers.h"

#include <QByteArray>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The view neither copies nor adds a terminating zero, so the parsers must stop at its size.
    const QByteArrayView value(data, qsizetype(size));

    if (const std::optional<qint64> count = net::parse_count(value)) {
        FUZZ_CHECK(*count >= 0);
        // Digits only: the number reads back the same, leading zeros aside.
        qsizetype zeros = 0;
        // Stops before the last character so that a zero keeps one digit: "000" skips two and
        // compares "0", and "007" compares "7". An accepted empty value would fail the comparison,
        // as a number has at least one digit.
        while (zeros + 1 < value.size() && value[zeros] == '0')
            ++zeros;
        FUZZ_CHECK(QByteArray::number(*count) == value.sliced(zeros));
    }

    if (const std::optional<net::ContentRange> range = net::parse_content_range(value)) {
        FUZZ_CHECK(range->complete >= -1);
        if (range->first < 0) {
            // -1 stands for an absent number, and the two ends of a range are absent only
            // together.
            FUZZ_CHECK(range->first == -1 && range->last == -1);
        } else {
            FUZZ_CHECK(range->first <= range->last);
            // Positions count from 0 and last is inclusive, so 0-99 fits a complete size of 100
            // but not one of 99.
            FUZZ_CHECK(range->complete < 0 || range->last < range->complete);
        }
        // What it read, written out again, reads the same.
        const QByteArray span =
            range->first < 0 ? QByteArray("*")
                             : QByteArray::number(range->first) + '-' + QByteArray::number(range->last);
        const QByteArray complete =
            range->complete < 0 ? QByteArray("*") : QByteArray::number(range->complete);
        const QByteArray written = QByteArray("bytes ") + span + '/' + complete;
        const std::optional<net::ContentRange> again = net::parse_content_range(written);
        // The optional is tested first, as the comparisons dereference it.
        FUZZ_CHECK(again && again->first == range->first && again->last == range->last &&
                   again->complete == range->complete);
    }
    return 0;
}
