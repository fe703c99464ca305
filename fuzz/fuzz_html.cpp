// The HTML queries on any page text.
#include "fuzz_text.h"
#include "net/html.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString html = fuzz_text(data, size);

    const net::ImageLookup image = net::first_image_source(html);
    if (image.result != net::ImageLookup::Result::Source)
        FUZZ_CHECK(image.src.isEmpty());
    // An img element comes from an img or image tag ("<image" is read as "<img").
    if (image.result != net::ImageLookup::Result::NoImage)
        FUZZ_CHECK(html.contains(u"img", Qt::CaseInsensitive) ||
                   html.contains(u"image", Qt::CaseInsensitive));

    const QList<std::optional<QString>> hrefs = net::spoiler_link_hrefs(html);
    if (!hrefs.isEmpty()) {
        FUZZ_CHECK(html.contains(u"su-spoiler-content", Qt::CaseInsensitive) ||
                   html.contains(u"&", Qt::CaseInsensitive));
    }
    return 0;
}
