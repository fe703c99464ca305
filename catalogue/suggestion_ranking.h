// The order in which matches are shown: those that begin with the query
// first, then shorter names before longer, otherwise in catalogue order.

#pragma once

#include "catalogue/suggestion_index.h"
#include "catalogue/suggestion_scan.h"

#include <vector>

namespace suggestion {

// A name's place in the order: its length, behind every prefix match when
// it is none; lengths stay below 2^62, as no string is 2^62 characters long.
inline constexpr quint64 not_prefix_rank = quint64(1) << 62;
inline constexpr quint64 max_ranked_length = not_prefix_rank - 1;

// The best `limit` of the names found, best first, and how many there are in all;
// `lengths` are the names' lengths in code points.
SuggestionIndex::Matches rank_matches(const NameHits &found, const std::vector<qsizetype> &lengths,
                                      qsizetype limit);

} // namespace suggestion
