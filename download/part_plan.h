#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

// What one part link becomes on disk, worked out before a batch starts.
struct PlannedPart {
    QString link;
    bool is_optional = false;
    // A single name inside the download folder, as extract_filename gives it.
    QString file_name;
    QString final_path;
    QString partial_path;
    // The size of the file at final_path when the plan was made, when that
    // size counts as complete. The worker looks again when the part's turn
    // comes: the file may have completed or vanished in between.
    std::optional<qint64> complete_size;
};

using PartPlan = QList<PlannedPart>;

// One entry per link, in order. optional_flags holds one flag per link;
// links without one are required parts. A name too long for the file system
// is planned as it is: its transfer fails when the part's turn comes.
PartPlan plan_parts(const QStringList &links, const QList<bool> &optional_flags, const QString &game_name,
                    const QString &download_folder, const QString &file_host_domain);

// Which link each final path of a batch belongs to: the link of the first
// part that names it. The same link again is the same file, continued or
// skipped as complete; another link's bytes would overwrite the file.
class FinalPathOwners {
public:
    // Whether part's final path is free or already its link's; false when an
    // earlier part of another link named it.
    bool claim(const PlannedPart &part);

private:
    QHash<QString, QString> link_of_final_path;
};

// One final path that parts of different links would write.
struct SharedName {
    QString file_name;
    // Indexes into the plan, in order; the first keeps the name.
    QList<qsizetype> parts;
};
// Every final path of plan that parts of different links would write, in
// the order of their first parts.
QList<SharedName> shared_names(const PartPlan &plan);
// plan without the parts that repeat the final path of another link.
PartPlan first_of_each_name(const PartPlan &plan);
