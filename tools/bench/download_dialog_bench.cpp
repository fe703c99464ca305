// Time the GUI thread spends on a download dialog of many parts: building
// it, showing it until its first frame is painted, then the longest single
// turn of the event loop until every part's box is made and laid out, and
// the time until then. Medians of several runs. Arguments: [parts] [runs].

#include "download/download_dialog.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QStringBuilder>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Part links as a catalogue page gives them; every tenth is optional.
QStringList part_links(int count)
{
    QStringList links;
    links.reserve(count);
    for (int i = 1; i <= count; ++i) {
        const QString number = QString::number(i);
        if (i % 10 == 0)
            links.append(u"https://files.example/k" % number % u"#Bonus_Soundtrack_" % number % u".zip");
        else
            links.append(u"https://files.example/k" % number % u"/Star_Harbor_part" % number % u".rar");
    }
    return links;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const int parts = arguments.size() > 1 ? arguments.at(1).toInt() : 1000;
    const int runs = arguments.size() > 2 ? arguments.at(2).toInt() : 9;
    const QStringList links = part_links(parts);

    std::vector<double> build_ms, show_ms, longest_turn_ms, complete_ms;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer clock;
        clock.start();
        DownloadDialog dialog(QStringLiteral("Star Harbor"), links, QStringLiteral("files.example"));
        build_ms.push_back(double(clock.nsecsElapsed()) / 1e6);
        clock.start();
        dialog.show();
        // Polish, layout and the first paint, as the event loop does them.
        dialog.grab();
        QApplication::processEvents();
        show_ms.push_back(double(clock.nsecsElapsed()) / 1e6);
        double longest = 0;
        QElapsedTimer turn;
        while (dialog.link_checkboxes.size() < links.size()) {
            turn.start();
            QApplication::processEvents();
            longest = std::max(longest, double(turn.nsecsElapsed()) / 1e6);
        }
        // The last boxes' layout and paint.
        turn.start();
        dialog.grab();
        QApplication::processEvents();
        longest_turn_ms.push_back(std::max(longest, double(turn.nsecsElapsed()) / 1e6));
        complete_ms.push_back(build_ms.back() + double(clock.nsecsElapsed()) / 1e6);
    }
    std::printf("download dialog of %d parts, median of %d runs:\n", parts, runs);
    std::printf("  construction            %8.1f ms\n", median(build_ms));
    std::printf("  show until first paint  %8.1f ms\n", median(show_ms));
    std::printf("  longest later turn      %8.1f ms\n", median(longest_turn_ms));
    std::printf("  until every box is made %8.1f ms\n", median(complete_ms));
    return 0;
}
