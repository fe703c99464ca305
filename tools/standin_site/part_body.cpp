/*
 * Makes the bytes of a generated file at any offset without storing them, and turns a Range header
 * into the stretch to send. The two meet in the offsets: a partial answer's first and last say
 * which bytes to generate.
 */
#include "part_body.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace {

// SplitMix64: one well-mixed 64-bit word per 8-byte block of the body.
quint64 mix(quint64 value)
{
    value += 0x9e3779b97f4a7c15ULL;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

// Accepts a whole string of digits. Empty text, trailing characters, a negative value or one too
// large for qint64 gives nullopt, which answer_range() turns into the whole body.
std::optional<qint64> number(std::string_view text)
{
    qint64 value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0)
        return std::nullopt;
    return value;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

} // namespace

void fill_part_bytes(quint64 seed, qint64 offset, char *out, qint64 length)
{
    qint64 position = offset;
    const qint64 end = offset + length;
    while (position < end) {
        // Each word depends on the seed and block number alone, so a read may start mid-block.
        // Offset 5 with length 6 takes bytes 5 to 7 of block 0, then 0 to 2 of block 1, lowest
        // byte first.
        const quint64 word = mix(seed ^ quint64(position / 8) * 0xd6e8feb86659fd93ULL);
        const qint64 block_end = std::min(end, (position / 8 + 1) * 8);
        for (; position < block_end; ++position)
            *out++ = char((word >> (8 * (position % 8))) & 0xff);
    }
}

RangeAnswer answer_range(std::string_view header, qint64 size)
{
    const RangeAnswer whole;
    header = trimmed(header);
    constexpr std::string_view unit = "bytes=";
    if (!header.starts_with(unit) || header.find(',') != std::string_view::npos)
        return whole;
    const std::string_view range_set = trimmed(header.substr(unit.size()));
    const size_t dash = range_set.find('-');
    if (dash == std::string_view::npos)
        return whole;
    const std::string_view first_text = range_set.substr(0, dash);
    const std::string_view last_text = range_set.substr(dash + 1);

    if (first_text.empty()) {
        const auto suffix = number(last_text);
        if (!suffix)
            return whole;
        if (*suffix == 0 || size == 0)
            return {RangeAnswer::Kind::unsatisfiable};
        // The last n bytes: "bytes=-200" of 1000 gives 800..999, and an n above the size gives the
        // whole range from 0.
        return {RangeAnswer::Kind::partial, std::max<qint64>(0, size - *suffix), size - 1};
    }

    const auto first = number(first_text);
    const auto last = last_text.empty() ? std::optional<qint64>(size - 1) : number(last_text);
    // The order is checked only for a written end. With size 0, "bytes=0-" has last = -1 and must
    // go on to the unsatisfiable answer below.
    if (!first || !last || (!last_text.empty() && *last < *first))
        return whole;
    if (*first >= size)
        return {RangeAnswer::Kind::unsatisfiable};
    return {RangeAnswer::Kind::partial, *first, std::min(*last, size - 1)};
}
