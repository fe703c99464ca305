// Ranking the matches of a scan: a bounded heap of the best so far, fed in
// catalogue order, prefix matches before the rest.

#include "catalogue/suggestion_ranking.h"

#include "catalogue/suggestion_bits.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace suggestion {

namespace {

// The best `limit` matches offered so far: a heap whose top is the worst
// of them. A match ranks by its place in the order (prefix matches first,
// then by length) and then by its index, which makes the order by the
// first stable.
class Ranking {
public:
    explicit Ranking(qsizetype limit)
        : limit(std::max<qsizetype>(limit, 0))
    {}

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

} // namespace

SuggestionIndex::Matches rank_matches(const NameHits &found, const std::vector<qsizetype> &lengths,
                                      qsizetype limit)
{
    SuggestionIndex::Matches matches;
    // Ranked in catalogue order; a match that begins no name can only get
    // in while the best are not all prefix matches.
    Ranking ranking(limit);
    const size_t words = found.matched.size();
    constexpr size_t lengths_ahead = 4; // words
    for (size_t word = 0; word < words; ++word) {
        // The lengths of prefix matches are wanted; they lie scattered.
        if (word + lengths_ahead < words) {
            for (quint64 left = found.prefixed[word + lengths_ahead]; left != 0; left &= left - 1)
                prefetch(&lengths[(word + lengths_ahead) * 64 + size_t(std::countr_zero(left))]);
        }
        const quint64 hits = found.matched[word];
        const quint64 prefixes = found.prefixed[word];
        matches.total += bit_count(hits);
        for (quint64 left = prefixes; left != 0; left &= left - 1) {
            const qsizetype i = qsizetype(word * 64) + std::countr_zero(left);
            ranking.offer(quint64(lengths[size_t(i)]), i);
        }
        for (quint64 left = hits & ~prefixes; left != 0 && ranking.takes_non_prefixes(); left &= left - 1) {
            const qsizetype i = qsizetype(word * 64) + std::countr_zero(left);
            ranking.offer(quint64(lengths[size_t(i)]) + not_prefix_rank, i);
        }
    }
    matches.shown = ranking.shown();
    return matches;
}

} // namespace suggestion
