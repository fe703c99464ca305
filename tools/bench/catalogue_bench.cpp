// Times catalogue loading and one keystroke's rebuild of the suggestion
// list on a generated catalogue of 100,000 entries, and the reader's answer
// to 100 MB files. Prints medians in milliseconds.

#include "app/game_search_app.h"
#include "catalogue/catalogue_file.h"
#include "catalogue/suggestion_index.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr int entry_count = 100'000;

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

QByteArray generated_catalogue()
{
    QRandomGenerator random(2024);
    const auto pick = [&random](const auto &pool) { return pool[random.bounded(int(std::size(pool)))]; };
    QByteArray json = "[\n";
    for (int i = 0; i < entry_count; ++i) {
        QByteArray slug = pick(words);
        const int extra = 1 + random.bounded(4);
        for (int k = 0; k < extra; ++k) {
            slug += '-';
            slug += random.bounded(4) == 0 ? pick(small_words) : pick(words);
        }
        switch (random.bounded(5)) {
        case 0:
            slug += '-' + QByteArray::number(1990 + random.bounded(35));
            break;
        case 1:
            slug +=
                "-v" + QByteArray::number(random.bounded(10)) + '-' + QByteArray::number(random.bounded(20));
            break;
        case 2:
            slug += QByteArray("-") + pick(numerals);
            break;
        default:
            break;
        }
        json += "  {\"name\": \"" + slug + "\", \"id\": " + QByteArray::number(i) + "}";
        json += i + 1 < entry_count ? ",\n" : "\n";
    }
    json += "]\n";
    return json;
}

double median_ms(int runs, const std::function<void()> &work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

bool write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

const char *kind_name(CatalogueOutcome::Kind kind)
{
    switch (kind) {
    case CatalogueOutcome::Kind::loaded:
        return "loaded";
    case CatalogueOutcome::Kind::missing:
        return "missing";
    case CatalogueOutcome::Kind::syntax_error:
        return "JSON Error";
    case CatalogueOutcome::Kind::load_error:
        return "Load Error";
    }
    return "";
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qunsetenv("APPDIR");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid() || !QDir::setCurrent(dir.path()))
        return 1;
    const QString path = dir.filePath(QStringLiteral("game_list.json"));
    const QByteArray catalogue = generated_catalogue();
    if (!write_file(path, catalogue))
        return 1;
    std::printf("catalogue: %d entries, %.1f MB\n", entry_count, catalogue.size() / 1048576.0);

    CatalogueOutcome outcome;
    QStringList names;
    const double read_ms = median_ms(5, [&] { outcome = read_catalogue(path); });
    const double names_ms = median_ms(5, [&] { names = display_names(outcome.games); });
    const double index_ms = median_ms(5, [&] { SuggestionIndex index(names); });
    std::printf("(a) load, median of 5: read+parse %.1f ms, display names %.1f ms, search index %.1f ms, "
                "total %.1f ms\n",
                read_ms, names_ms, index_ms, read_ms + names_ms + index_ms);
    const double window_ms = median_ms(3, [] { GameSearchApp window(Settings::defaults()); });
    std::printf("    whole main window with this catalogue, median of 3: %.1f ms\n", window_ms);

    GameSearchApp window(Settings::defaults());
    std::printf("(b) one keystroke (clear, match, rank, 30 items, status), median of 21:\n");
    for (const char *query : {"e", "re", "war", "the ", "crown of", "v2", "zzz"}) {
        const QString text = QString::fromUtf8(query);
        const double ms = median_ms(21, [&] { window.update_suggestions(text); });
        std::printf("    %-10s %7.2f ms  (%s)\n", qPrintable(u'\'' + text + u'\''), ms,
                    qPrintable(window.status_label->text()));
    }

    std::printf("(c) 100 MB files, time to the outcome:\n");
    const qsizetype hundred_mb = 100 * 1024 * 1024;
    const struct {
        const char *what;
        QByteArray bytes;
    } large[] = {
        {"100 MB of '['", QByteArray(hundred_mb, '[')},
        {"100 MB string in an ignored member",
         "[{\"name\": \"a\", \"notes\": \"" + QByteArray(hundred_mb, 'x') + "\"}]"},
        {"100 MB of white space then 'x'", QByteArray(hundred_mb, ' ') + 'x'},
    };
    for (const auto &file : large) {
        if (!write_file(path, file.bytes))
            return 1;
        QElapsedTimer timer;
        timer.start();
        const CatalogueOutcome result = read_catalogue(path);
        std::printf("    %-36s %7.1f ms  %s\n", file.what, double(timer.nsecsElapsed()) / 1e6,
                    kind_name(result.kind));
    }
    return 0;
}
