#pragma once

#include "download/part_plan.h"

#include <QList>
#include <QString>
#include <QtGlobal>

#include <string>

// What the download dialog says before a batch starts and while it runs,
// worked out without widgets.

// Why no batch can write into folder, as the "Invalid Folder" warning says
// it; empty when the folder exists and the user may write to it.
QString download_folder_problem(const QString &folder);

// The "Resume Download" notice listing the parts of plan already complete
// on disk when it was made; empty when there are none.
QString complete_parts_notice(const PartPlan &plan);

// The "Same File Names" warning: which parts of plan would be saved under
// one name by different links, each part by its number in part_numbers
// (one per part of plan, as the dialog numbers them); empty when none are.
QString shared_names_notice(const PartPlan &plan, const QList<qsizetype> &part_numbers);

// The "Downloaded: {x} MB / {y} MB" line of a running batch. Most reports
// leave both tenths as they are, so the line is built only when one changes.
class MegabyteLine {
public:
    // The line for these counts when it differs from the one on show;
    // empty when the shown line still holds, or a count is not yet known.
    QString changed_text(qint64 downloaded, qint64 total);
    // Nothing is on show any more.
    void clear();

private:
    // One shown count in MB with one decimal, and the byte counts that give
    // the same digits: a report inside them needs no digits worked out.
    struct ShownTenths {
        std::string digits;
        qint64 low = 1;
        qint64 high = 0;
        // Whether bytes give other digits than those shown (now shown).
        bool update(qint64 bytes);
    };

    ShownTenths downloaded_mb;
    ShownTenths total_mb;
};
