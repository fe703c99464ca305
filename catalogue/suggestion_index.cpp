#include "catalogue/suggestion_index.h"

#include "base/text.h"
#include "catalogue/huge_pages.h"
#include "catalogue/parallel_runs.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <numeric>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Which bit of a name's summary stands for a byte: the small letters, the
// digits and the space have one each, so that a query of one of them is
// decided by the summary alone; every other byte shares one of the rest.
constexpr int first_byte_shift = 56;
constexpr std::array<quint64, 256> byte_bits = [] {
    std::array<quint64, 256> bits{};
    for (int b = 0; b < 256; ++b) {
        int bit = 37 + b % (first_byte_shift - 37);
        if (b >= 'a' && b <= 'z')
            bit = b - 'a';
        else if (b >= '0' && b <= '9')
            bit = 26 + (b - '0');
        else if (b == ' ')
            bit = 36;
        bits[b] = quint64(1) << bit;
    }
    return bits;
}();

constexpr bool has_own_bit(unsigned char b)
{
    return (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == ' ';
}

// After the last name: a search reads up to 63 bytes beyond the text's end,
// and 15 beyond a name's.
constexpr qsizetype text_padding = 64;

// Entries per thread and turn while the index is built.
constexpr qsizetype names_per_run = 16384;

// A name's lower-cased text in UTF-8: its size in bytes, and whether the
// name is ASCII (then the text is as long as the name).
struct Lowered {
    qsizetype size;
    bool ascii;
};

Lowered lowered_size(const QString &name)
{
    const char16_t *const units = QStringView(name).utf16();
    if (std::all_of(units, units + name.size(), [](char16_t u) { return u < 0x80; }))
        return {name.size(), true};
    return {full_lower_case(with_lone_surrogates_replaced(name)).toUtf8().size(), false};
}

// Writes a name's lower-cased text in UTF-8 to `out`; returns its summary.
quint64 write_lowered(const QString &name, char *out)
{
    const char16_t *const units = QStringView(name).utf16();
    const qsizetype size = name.size();
    if (size == 0)
        return 0;
    quint64 summary = 0;
    if (std::all_of(units, units + size, [](char16_t u) { return u < 0x80; })) {
        for (qsizetype i = 0; i < size; ++i) {
            const char c = units[i] >= 'A' && units[i] <= 'Z' ? char(units[i] - 'A' + 'a') : char(units[i]);
            out[i] = c;
            summary |= byte_bits[static_cast<unsigned char>(c)];
        }
    } else {
        const QByteArray lowered = full_lower_case(with_lone_surrogates_replaced(name)).toUtf8();
        std::memcpy(out, lowered.constData(), size_t(lowered.size()));
        for (const char c : lowered)
            summary |= byte_bits[static_cast<unsigned char>(c)];
    }
    return summary | quint64(static_cast<unsigned char>(out[0])) << first_byte_shift;
}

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

// std::popcount() without the POPCNT instruction, which a generic x86-64
// build may not use: the compiler would call a library function instead.
int bit_count(quint64 bits)
{
    bits -= (bits >> 1) & 0x5555555555555555ULL;
    bits = (bits & 0x3333333333333333ULL) + ((bits >> 2) & 0x3333333333333333ULL);
    bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return int((bits * 0x0101010101010101ULL) >> 56);
}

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

// The best `limit` matches offered so far: a heap whose top is the worst
// of them. A match ranks by its place in the order (prefix matches first,
// then by length) and then by its index, which makes the order by the
// first stable.
class Ranking {
public:
    explicit Ranking(qsizetype limit)
        : limit(std::max<qsizetype>(limit, 0))
    {}

    // A name's place in the order; lengths stay below 2^62, as no string is
    // 2^62 characters long.
    static constexpr quint64 not_prefix_rank = quint64(1) << 62;
    static constexpr quint64 max_length = not_prefix_rank - 1;

    // Whether a match that is no prefix match can still get in.
    bool takes_non_prefixes() const
    {
        return qsizetype(heap.size()) < limit || (limit > 0 && heap.front().first >= not_prefix_rank);
    }

    void offer(quint64 rank, qsizetype index)
    {
        const Entry entry{rank, index};
        if (qsizetype(heap.size()) < limit) {
            heap.push_back(entry);
            std::push_heap(heap.begin(), heap.end());
        } else if (limit > 0 && entry < heap.front()) {
            std::pop_heap(heap.begin(), heap.end());
            heap.back() = entry;
            std::push_heap(heap.begin(), heap.end());
        }
    }

    // Best first.
    QList<qsizetype> shown()
    {
        std::sort_heap(heap.begin(), heap.end());
        QList<qsizetype> indices;
        indices.reserve(qsizetype(heap.size()));
        for (const Entry &entry : heap)
            indices.append(entry.second);
        return indices;
    }

private:
    using Entry = std::pair<quint64, qsizetype>;
    qsizetype limit;
    std::vector<Entry> heap;
};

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

void prefetch(const void *address)
{
#if defined(__GNUC__)
    __builtin_prefetch(address);
#else
    Q_UNUSED(address);
#endif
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

SuggestionIndex::SuggestionIndex(const QStringList &display_names)
    : names(display_names)
{
    const qsizetype count = names.size();
    const QString *const in = names.constData();
    assign_fresh(starts, size_t(count) + 1);
    assign_fresh(lengths, size_t(count));
    assign_fresh(summaries, size_t(count));
    // Sizes first, then each name's text at its place; every run writes its
    // own entries only.
    for_each_run(count, names_per_run, [&](qsizetype begin, qsizetype end) {
        for (qsizetype i = begin; i < end; ++i) {
            const Lowered lowered = lowered_size(in[i]);
            starts[size_t(i) + 1] = lowered.size;
            const qsizetype length = lowered.ascii ? in[i].size() : code_point_count(in[i]);
            lengths[size_t(i)] = std::min<qsizetype>(length, Ranking::max_length);
        }
    });
    bool none_empty = true;
    for (qsizetype i = 0; i < count; ++i) {
        none_empty = none_empty && starts[size_t(i) + 1] > 0;
        starts[size_t(i) + 1] += starts[size_t(i)];
    }
    if (none_empty) {
        heads.assign(size_t(starts.back() / 64) + 2, 0);
        for (qsizetype i = 0; i < count; ++i)
            heads[size_t(starts[size_t(i)] / 64)] |= quint64(1) << (starts[size_t(i)] % 64);
    }
    text = QByteArray(starts.back() + text_padding, Qt::Uninitialized);
    advise_huge_pages(text.data(), size_t(text.size()));
    char *const out = text.data();
    std::memset(out + starts.back(), 0, text_padding);
    for_each_run(count, names_per_run, [&](qsizetype begin, qsizetype end) {
        for (qsizetype i = begin; i < end; ++i)
            summaries[size_t(i)] = write_lowered(in[i], out + starts[size_t(i)]);
    });
}

SuggestionIndex::Matches SuggestionIndex::find(const QString &query, qsizetype limit)
{
    Matches matches;
    if (query.isEmpty())
        return matches;
    const QByteArray needle = query.toUtf8();
    const qsizetype count = qsizetype(summaries.size());
    Search search(needle, count);

    // A name that holds the query holds every part of it, the last query
    // too: then only the names that held that one need a look.
    const bool narrowing = !last_query.isEmpty() && needle.contains(last_query);
    const quint64 *const narrow_to = narrowing ? last_matches.data() : nullptr;
    qsizetype candidates = count;
    if (narrowing)
        candidates = std::accumulate(last_matches.begin(), last_matches.end(), qsizetype(0),
                                     [](qsizetype sum, quint64 word) { return sum + bit_count(word); });
    if (needle.size() == 1 && has_own_bit(static_cast<unsigned char>(needle[0])))
        search_summaries(search, summaries, narrow_to);
    else if (candidates <= count / 8 || needle.size() > 64 || heads.empty())
        search_names(search, summaries, starts, text.constData(), narrow_to);
    else
        search_text(search, heads, text.constData(), starts.back());

    // Ranked in catalogue order; a match that begins no name can only get
    // in while the best are not all prefix matches.
    Ranking ranking(limit);
    const size_t words = search.matched.size();
    constexpr size_t lengths_ahead = 4; // words
    for (size_t word = 0; word < words; ++word) {
        // The lengths of prefix matches are wanted; they lie scattered.
        if (word + lengths_ahead < words) {
            for (quint64 left = search.prefixed[word + lengths_ahead]; left != 0; left &= left - 1)
                prefetch(&lengths[(word + lengths_ahead) * 64 + size_t(std::countr_zero(left))]);
        }
        const quint64 hits = search.matched[word];
        const quint64 prefixes = search.prefixed[word];
        matches.total += bit_count(hits);
        for (quint64 left = prefixes; left != 0; left &= left - 1) {
            const qsizetype i = qsizetype(word * 64) + std::countr_zero(left);
            ranking.offer(quint64(lengths[size_t(i)]), i);
        }
        for (quint64 left = hits & ~prefixes; left != 0 && ranking.takes_non_prefixes(); left &= left - 1) {
            const qsizetype i = qsizetype(word * 64) + std::countr_zero(left);
            ranking.offer(quint64(lengths[size_t(i)]) + Ranking::not_prefix_rank, i);
        }
    }
    matches.shown = ranking.shown();
    last_query = needle;
    last_matches = std::move(search.matched);
    return matches;
}

QString search_query(const QString &text)
{
    return full_lower_case(with_lone_surrogates_replaced(text)).trimmed();
}
