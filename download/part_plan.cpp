/*
 * Works out which files a batch's links become and where different links collide. plan_parts
 * derives each entry in a chain: the name from the link, the final path from the name, the partial
 * path from the final path and the link. shared_names and first_of_each_name both run through the
 * plan in order with fresh FinalPathOwners, so they agree on which link keeps a path.
 */
#include "download/part_plan.h"

#include "download/part_naming.h"
#include "download/partial_names.h"

#include <QHash>

#include <algorithm>

PartPlan plan_parts(const QStringList &links, const QList<bool> &optional_flags, const QString &game_name,
                    const QString &download_folder, const QString &file_host_domain)
{
    PartPlan plan;
    plan.reserve(links.size());
    for (qsizetype index = 0; index < links.size(); ++index) {
        PlannedPart part;
        part.link = links.at(index);
        part.is_optional = index < optional_flags.size() && optional_flags.at(index);
        part.file_name = extract_filename(part.link, game_name, part.is_optional, file_host_domain);
        part.final_path = final_file_path(download_folder, part.file_name);
        part.partial_path = partial_file_path(part.final_path, part.link);
        // -1 leaves complete_size unset, so a set value is always a complete file's size.
        if (const qint64 size = complete_file_size(part.final_path); size >= 0)
            part.complete_size = size;
        plan.append(std::move(part));
    }
    return plan;
}

// A refused claim changes nothing: the first link stays the owner.
bool FinalPathOwners::claim(const PlannedPart &part)
{
    const auto owner = link_of_final_path.constFind(part.final_path);
    if (owner == link_of_final_path.cend()) {
        link_of_final_path.insert(part.final_path, part.link);
        return true;
    }
    return *owner == part.link;
}

QList<SharedName> shared_names(const PartPlan &plan)
{
    QList<SharedName> shared;
    // Each final path's first part, and where it stands in shared once another link writes it too.
    FinalPathOwners owners;
    QHash<QString, qsizetype> first_part;
    QHash<QString, qsizetype> slot;
    for (qsizetype index = 0; index < plan.size(); ++index) {
        const PlannedPart &part = plan.at(index);
        if (!first_part.contains(part.final_path))
            first_part.insert(part.final_path, index);
        // If links A, B, A, C name one path, B and C are refused and parts becomes {0, 1, 3}; the
        // repeated A is not listed.
        if (!owners.claim(part)) {
            if (!slot.contains(part.final_path)) {
                slot.insert(part.final_path, shared.size());
                const qsizetype first = first_part.value(part.final_path);
                shared.append({plan.at(first).file_name, {first}});
            }
            shared[slot.value(part.final_path)].parts.append(index);
        }
    }
    // Entries were added as their second link turned up: for paths P, Q, Q, P from four links, Q
    // came first. Sorting by first index puts P (0) before Q (1).
    std::ranges::sort(shared, {}, [](const SharedName &name) { return name.parts.first(); });
    return shared;
}

PartPlan first_of_each_name(const PartPlan &plan)
{
    PartPlan kept;
    FinalPathOwners owners;
    for (const PlannedPart &part : plan) {
        // A repeat of the owner's own link is kept too.
        if (owners.claim(part))
            kept.append(part);
    }
    return kept;
}
