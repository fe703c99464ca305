// The catalogues the bench loads, generated from a fixed seed so that every
// run and every size measures the same names.

#include "catalogue_generator.h"

#include <QByteArray>
#include <QRandomGenerator>
#include <QStringBuilder>

#include <iterator>

namespace catalogue_bench {

namespace {

// The seeded draws pick by position and pool size, so adding, removing or reordering a word here
// or in the pools below changes the generated names and makes earlier timings incomparable.
const char *const words[] = {
    "lantern", "drowned", "crown",  "sky",    "forge",   "harbor",  "ember",  "iron",    "tide",
    "glass",   "quarry",  "frost",  "neon",   "pilgrim", "orchard", "shadow", "copper",  "salt",
    "citadel", "wind",    "moon",   "velvet", "circuit", "kingdom", "hollow", "stag",    "star",
    "garden",  "rust",    "beacon", "mosaic", "legend",  "thunder", "field",  "vow",     "river",
    "cinder",  "asylum",  "cobalt", "orbit",  "warden",  "fen",     "bone",   "courier", "alchemist",
    "saga",    "mystery", "ash",    "water",  "war",
};
const char *const small_words[] = {"of", "the", "and", "in", "on", "at", "to", "for", "with"};
const char *const numerals[] = {"ii", "iii", "iv", "v", "vi", "vii"};

} // namespace

// Draws run entry by entry and entry_count never enters one, so the first entries come out the
// same at any size. A count of 0 gives an empty JSON array.
QByteArray generated_catalogue(int entry_count)
{
    QRandomGenerator random(2024);
    const auto pick = [&random](const auto &pool) { return pool[random.bounded(int(std::size(pool)))]; };
    QByteArray json = "[\n";
    for (int i = 0; i < entry_count; ++i) {
        QByteArray slug = pick(words);
        // One to four further words, so a slug has two to five before its suffix.
        const int extra = 1 + random.bounded(4);
        for (int k = 0; k < extra; ++k) {
            slug += '-';
            slug += random.bounded(4) == 0 ? pick(small_words) : pick(words);
        }
        // Cases 0 to 2 add a suffix such as "-2007", "-v3-12" or "-iv"; 3 and 4 leave the slug
        // bare.
        switch (random.bounded(5)) {
        case 0:
            slug += '-' + QByteArray::number(1990 + random.bounded(35));
            break;
        case 1:
            slug +=
                "-v" + QByteArray::number(random.bounded(10)) + '-' + QByteArray::number(random.bounded(20));
            break;
        case 2:
            // The QByteArray makes this a concatenation; a plain '-' plus a const char pointer
            // would be pointer arithmetic.
            slug += QByteArray("-") + pick(numerals);
            break;
        default:
            break;
        }
        json += "  {\"name\": \"" + slug + "\", \"id\": " + QByteArray::number(i) + "}";
        // JSON allows no comma after the last entry.
        json += i + 1 < entry_count ? ",\n" : "\n";
    }
    json += "]\n";
    return json;
}

} // namespace catalogue_bench
