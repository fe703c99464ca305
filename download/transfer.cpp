/*
 * Both functions check the final name, then hand request_file one request inside the error prefix;
 * they differ in where the partial path comes from and in whether the caller chooses to resume.
 */
#include "download/transfer.h"

#include "base/error.h"
#include "download/part_plan.h"
#include "download/partial_names.h"

bool download_file(const QString &link, const QString &final_path, const QString &file_host_domain,
                   const ProgressCallback &progress_callback, bool resume_download, const QString &part_link,
                   const std::atomic<bool> *abort, std::chrono::milliseconds timeout)
{
    return with_error_prefix(u"Download error: ", [&] {
        check_final_name(final_path);
        // With a part_link, another link for the same part still leads to the same partial file.
        const QString part_path = partial_file_path(final_path, part_link.isEmpty() ? link : part_link);
        request_file({link, part_path, final_path, file_host_domain, progress_callback, abort, timeout},
                     resume_download);
        return true;
    });
}

void download_part(const QString &link, const PlannedPart &part, const QString &file_host_domain,
                   const ProgressCallback &progress_callback, const std::atomic<bool> *abort)
{
    with_error_prefix(u"Download error: ", [&] {
        check_final_name(part.final_path);
        // The plan's partial path is used as given, not derived from link, and resuming is always
        // asked for.
        request_file({link, part.partial_path, part.final_path, file_host_domain, progress_callback, abort,
                      transfer_timeout},
                     true);
    });
}
