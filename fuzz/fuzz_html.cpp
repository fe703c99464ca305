// The HTML queries on any page text, and the linear pass against the tree
// the parser really builds.
#include "base/error.h"
#include "fuzz_text.h"
#include "net/html.h"

#include <gumbo.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Levels of the parser's tree, leaving out what the linear pass does not
// count or bounds otherwise: html, head, body, the elements whose end tag
// may be left out (the tags that would nest them close them, or are dropped
// outside a table, which is counted), the formatting elements the parser
// reopens (the parse's deadline bounds those) and framesets, which nest
// without cost.
int counted_depth(const QByteArray &utf8)
{
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    GumboOutput *output = gumbo_parse_with_options(&options, utf8.constData(), std::size_t(utf8.size()));
    struct Pending {
        const GumboNode *node;
        int depth;
    };
    std::vector<Pending> pending{{output->document, 0}};
    int deepest = 0;
    while (!pending.empty()) {
        const Pending current = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, current.depth);
        const GumboVector *children = nullptr;
        int depth = current.depth;
        if (current.node->type == GUMBO_NODE_DOCUMENT) {
            children = &current.node->v.document.children;
        } else if (current.node->type == GUMBO_NODE_ELEMENT || current.node->type == GUMBO_NODE_TEMPLATE) {
            const GumboElement &element = current.node->v.element;
            children = &element.children;
            static const GumboTag uncounted[] = {
                GUMBO_TAG_HTML,  GUMBO_TAG_HEAD,     GUMBO_TAG_BODY,    GUMBO_TAG_FRAMESET, GUMBO_TAG_P,
                GUMBO_TAG_TR,    GUMBO_TAG_TD,       GUMBO_TAG_TH,      GUMBO_TAG_THEAD,    GUMBO_TAG_TBODY,
                GUMBO_TAG_TFOOT, GUMBO_TAG_COLGROUP, GUMBO_TAG_CAPTION, GUMBO_TAG_A,        GUMBO_TAG_B,
                GUMBO_TAG_BIG,   GUMBO_TAG_CODE,     GUMBO_TAG_EM,      GUMBO_TAG_FONT,     GUMBO_TAG_I,
                GUMBO_TAG_NOBR,  GUMBO_TAG_S,        GUMBO_TAG_SMALL,   GUMBO_TAG_STRIKE,   GUMBO_TAG_STRONG,
                GUMBO_TAG_TT,    GUMBO_TAG_U};
            if (element.tag_namespace != GUMBO_NAMESPACE_HTML ||
                std::find(std::begin(uncounted), std::end(uncounted), element.tag) == std::end(uncounted))
                ++depth;
        }
        if (children == nullptr)
            continue;
        for (unsigned int index = 0; index < children->length; ++index)
            pending.push_back({static_cast<const GumboNode *>(children->data[index]), depth});
    }
    gumbo_destroy_output(&options, output);
    return deepest;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString html = fuzz_text(data, size);

    // Refusing a page (too deep, too many attributes) is an answer too.
    try {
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
    } catch (const Error &) {
        return 0;
    }

    // With a small bound, a page the linear pass lets through is no deeper
    // in the parser's tree, but for the uncounted kinds and the leaves the
    // parser adds below the deepest level (a void element, the label and
    // input an isindex becomes).
    net::ParseLimits shallow;
    shallow.nesting = 12;
    bool let_through = true;
    try {
        net::first_image_source(html, shallow);
    } catch (const Error &) {
        let_through = false;
    }
    if (let_through)
        FUZZ_CHECK(counted_depth(html.toUtf8()) <= shallow.nesting + 3);
    return 0;
}
