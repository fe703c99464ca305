// The scans behind a keystroke: sixteen places of text tested at once for
// the needle's first, second and last bytes, and the whole needle compared
// only where those fit.

#include "catalogue/suggestion_scan.h"

#include "catalogue/suggestion_bits.h"

#include <QStringBuilder>

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace suggestion {

namespace {

// The places where a needle's first, second and last bytes all fit, for
// sixteen places from a given one on, one bit each. Reads needle_size + 15
// bytes.
class Fits {
public:
    Fits(const char *needle, qsizetype needle_size)
        : needle_size(needle_size)
        , second_at(needle_size > 2 ? 1 : 0)
#if defined(__SSE2__)
        , first(_mm_set1_epi8(needle[0]))
        , second(_mm_set1_epi8(needle[second_at]))
        , last(_mm_set1_epi8(needle[needle_size - 1]))
#else
        , first(needle[0])
        , second(needle[second_at])
        , last(needle[needle_size - 1])
#endif
    {}

    unsigned at(const char *text) const
    {
#if defined(__SSE2__)
        const auto load = [text](qsizetype offset) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + offset));
        };
        const __m128i fit = _mm_and_si128(
            _mm_and_si128(_mm_cmpeq_epi8(load(0), first), _mm_cmpeq_epi8(load(second_at), second)),
            _mm_cmpeq_epi8(load(needle_size - 1), last));
        return unsigned(_mm_movemask_epi8(fit));
#else
        unsigned fits = 0;
        for (int k = 0; k < 16; ++k) {
            if (text[k] == first && text[k + second_at] == second && text[k + needle_size - 1] == last)
                fits |= 1U << k;
        }
        return fits;
#endif
    }

private:
    qsizetype needle_size;
    qsizetype second_at;
#if defined(__SSE2__)
    __m128i first;
    __m128i second;
    __m128i last;
#else
    char first;
    char second;
    char last;
#endif
};

// Bits for the first `places` of sixteen places (none when places <= 0).
unsigned first_places(qsizetype places)
{
    return 0xFFFFU >> (16 - std::clamp<qsizetype>(places, 0, 16));
}

// Whether the needle is at `place`, where its first, second and last bytes
// are known to fit. Reads 8 bytes from place + 2 and needle + 2 for a short
// needle; the needle is padded for it.
bool fits_whole(const char *place, const char *needle, qsizetype needle_size)
{
    const qsizetype middle = needle_size - 3; // between the second and the last byte
    if (middle <= 0)
        return true;
    if (middle > 8)
        return std::memcmp(place + 2, needle + 2, size_t(middle)) == 0;
    quint64 text_bytes = 0;
    quint64 needle_bytes = 0;
    std::memcpy(&text_bytes, place + 2, 8);
    std::memcpy(&needle_bytes, needle + 2, 8);
    // Only the bytes of the middle count.
    const quint64 mask = std::endian::native == std::endian::little ? ~quint64(0) >> (64 - 8 * middle)
                                                                    : ~quint64(0) << (64 - 8 * middle);
    return ((text_bytes ^ needle_bytes) & mask) == 0;
}

// What a search looks for, and what it has found: per name whether it
// holds the query and whether it begins with it, one bit each.
struct Search {
    Search(const QByteArray &query, qsizetype count)
        : padded(query + QByteArray(16, '\0'))
        , needle(padded.constData())
        , needle_size(query.size())
        , fits(needle, needle_size)
        , matched(size_t(count + 63) / 64, 0)
        , prefixed(matched.size(), 0)
    {
        for (const char c : query)
            bits |= byte_bits[static_cast<unsigned char>(c)];
    }

    // Whether a name holds the needle, and whether it begins with it.
    void look_into(qsizetype name, const char *text, qsizetype size)
    {
        const qsizetype places = size - needle_size + 1;
        const quint64 bit = quint64(1) << (name % 64);
        for (qsizetype at = 0; at < places; at += 16) {
            for (unsigned found = fits.at(text + at) & first_places(places - at); found != 0;
                 found &= found - 1) {
                const int k = std::countr_zero(found);
                if (fits_whole(text + at + k, needle, needle_size)) {
                    matched[size_t(name / 64)] |= bit;
                    if (at + k == 0)
                        prefixed[size_t(name / 64)] |= bit;
                    return;
                }
            }
        }
    }

    QByteArray padded; // the query, then 16 zero bytes to read beyond it
    const char *needle;
    qsizetype needle_size;
    quint64 bits = 0; // the needle's bytes as a summary has them
    Fits fits;
    std::vector<quint64> matched;
    std::vector<quint64> prefixed;
};

// One byte with a bit of its own: the summaries tell all, 64 names at a
// time and without a branch on what they hold.
void search_summaries(Search &search, const std::vector<quint64> &summaries, const quint64 *narrow_to)
{
    const qsizetype count = qsizetype(summaries.size());
    const auto first = quint64(static_cast<unsigned char>(search.needle[0]));
    for (qsizetype word = 0; word * 64 < count; ++word) {
        const qsizetype in_word = std::min<qsizetype>(64, count - word * 64);
        const quint64 *const summary = summaries.data() + word * 64;
        const quint64 candidates = narrow_to ? narrow_to[word] : ~quint64(0) >> (64 - in_word);
        quint64 hits = 0;
        quint64 prefixes = 0;
        for (qsizetype k = 0; k < in_word; ++k) {
            const quint64 hit = quint64((summary[k] & search.bits) != 0) & (candidates >> k);
            hits |= hit << k;
            prefixes |= (hit & quint64(summary[k] >> first_byte_shift == first)) << k;
        }
        search.matched[size_t(word)] = hits;
        search.prefixed[size_t(word)] = prefixes;
    }
}

// Name by name, those that held the last query when narrowing; a name's
// summary rules it out when it lacks a byte of the query. The names lie
// scattered, so their memory is asked for some names ahead.
void search_names(Search &search, const std::vector<quint64> &summaries, const std::vector<qsizetype> &starts,
                  const char *all_text, const quint64 *narrow_to)
{
    const qsizetype count = qsizetype(summaries.size());
    std::vector<qsizetype> names;
    for (qsizetype word = 0; word * 64 < count; ++word) {
        const qsizetype in_word = std::min<qsizetype>(64, count - word * 64);
        for (quint64 left = narrow_to ? narrow_to[word] : ~quint64(0) >> (64 - in_word); left != 0;
             left &= left - 1)
            names.push_back(word * 64 + std::countr_zero(left));
    }
    constexpr size_t entries_ahead = 16; // names
    constexpr size_t text_ahead = 8;     // names, once their start is at hand
    for (size_t j = 0; j < names.size(); ++j) {
        if (j + entries_ahead < names.size()) {
            prefetch(&summaries[size_t(names[j + entries_ahead])]);
            prefetch(&starts[size_t(names[j + entries_ahead])]);
        }
        if (j + text_ahead < names.size())
            prefetch(all_text + starts[size_t(names[j + text_ahead])]);
        const qsizetype i = names[j];
        if ((summaries[size_t(i)] & search.bits) == search.bits)
            search.look_into(i, all_text + starts[size_t(i)], starts[size_t(i) + 1] - starts[size_t(i)]);
    }
}

// Through all the text at once, 64 places at a time. A place where the
// needle is counts for the name it lies in, unless it runs on into the
// next; `heads` marks where each name begins, so a name's index is the
// count of heads up to the place. For a needle of up to 64 bytes and names
// that are none of them empty.
void search_text(Search &search, const std::vector<quint64> &heads, const char *all_text, qsizetype text_size)
{
    const qsizetype needle_size = search.needle_size;
    const qsizetype places_end = text_size - needle_size + 1;
    // The needle's places after the first: no name may begin there.
    const quint64 rest_of_needle = needle_size > 1 ? ~quint64(0) >> (65 - needle_size) : 0;
    qsizetype names_before = 0; // that begin before the 64 places
    for (qsizetype at = 0; at < places_end; at += 64) {
        quint64 found = 0;
        for (int part = 0; part < 4; ++part)
            found |= quint64(search.fits.at(all_text + at + 16 * part)) << (16 * part);
        if (places_end - at < 64)
            found &= (quint64(1) << (places_end - at)) - 1;
        const quint64 here = heads[size_t(at / 64)];
        for (; found != 0; found &= found - 1) {
            const int k = std::countr_zero(found);
            const quint64 next = heads[size_t(at / 64) + 1];
            const quint64 after = k == 63 ? next : here >> (k + 1) | next << (63 - k);
            if ((after & rest_of_needle) != 0 || !fits_whole(all_text + at + k, search.needle, needle_size))
                continue;
            const qsizetype name = names_before + bit_count(here & ~quint64(0) >> (63 - k)) - 1;
            const quint64 bit = quint64(1) << (name % 64);
            search.matched[size_t(name / 64)] |= bit;
            if ((here >> k & 1) != 0)
                search.prefixed[size_t(name / 64)] |= bit;
        }
        names_before += bit_count(here);
    }
}

} // namespace

NameHits scan_names(const QByteArray &needle, const IndexedNames &index, const quint64 *narrow_to,
                    qsizetype candidates)
{
    const qsizetype count = qsizetype(index.summaries.size());
    Search search(needle, count);
    if (needle.size() == 1 && has_own_bit(static_cast<unsigned char>(needle[0])))
        search_summaries(search, index.summaries, narrow_to);
    else if (candidates <= count / 8 || needle.size() > 64 || index.heads.empty())
        search_names(search, index.summaries, index.starts, index.text, narrow_to);
    else
        search_text(search, index.heads, index.text, index.starts.back());
    return {std::move(search.matched), std::move(search.prefixed)};
}

} // namespace suggestion
