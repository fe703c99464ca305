#pragma once

#include <QtGlobal>

#include <string_view>

// Writes `length` bytes of a part's body, starting at byte `offset`: the same
// seed and offset give the same bytes at every call, so any stretch of a
// large body can be made on demand.
void fill_part_bytes(quint64 seed, qint64 offset, char *out, qint64 length);

// How to answer a Range request header for a body of `size` bytes.
struct RangeAnswer {
    enum class Kind {
        whole,         // no usable range: 200 with the whole body
        partial,       // 206 with bytes first..last
        unsatisfiable, // 416 with "bytes */size"
    };
    Kind kind = Kind::whole;
    qint64 first = 0;
    qint64 last = 0; // inclusive
};

// Understands one range: "bytes=a-", "bytes=a-b" and "bytes=-n". An empty or
// malformed value, or several ranges, asks for the whole body.
RangeAnswer answer_range(std::string_view header, qint64 size);
