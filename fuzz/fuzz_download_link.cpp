// The matching find_download_link applies to the file host's page text.
#include "download/download_link.h"
#include "fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString page = fuzz_text(data, size);
    const QString link = download_link_in_page(page);
    if (link.isEmpty())
        return 0;
    // Quoted as written in the page: inside it, without the quotes.
    FUZZ_CHECK(page.contains(link));
    FUZZ_CHECK(!link.contains(u'"'));
    FUZZ_CHECK(page.contains(u"window.open(\"" + link + u"\")") ||
               (link.contains(u"download") && page.contains(u"href=\"" + link + u'"')));
    return 0;
}
