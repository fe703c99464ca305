#include "download/part_plan.h"

#include "download/part_naming.h"
#include "download/partial_file.h"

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
        if (const qint64 size = complete_file_size(part.final_path); size >= 0)
            part.complete_size = size;
        plan.append(std::move(part));
    }
    return plan;
}
