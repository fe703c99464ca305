// The two queries on a page: the source of its first image and the links in
// its spoiler sections, each a walk over the tree of a page parsed within
// its bounds.

#include "net/html.h"

#include "net/html_document.h"

#include <QStringDecoder>

#include <gumbo.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace net {
namespace {

const GumboVector *children_of(const GumboNode *node)
{
    switch (node->type) {
    case GUMBO_NODE_DOCUMENT:
        return &node->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
        return &node->v.element.children;
    default:
        return nullptr;
    }
}

bool is_element(const GumboNode *node, GumboTag tag)
{
    return (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) &&
           node->v.element.tag == tag;
}

const char *attribute_value(const GumboNode *element, const char *name)
{
    const GumboAttribute *attribute = gumbo_get_attribute(&element->v.element.attributes, name);
    return attribute == nullptr ? nullptr : attribute->value;
}

// Attribute values are taken as written: QString::fromUtf8 would drop a
// leading U+FEFF as a byte-order mark.
QString attribute_text(const char *utf8)
{
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(QByteArrayView(utf8));
}

bool is_html_whitespace(char character)
{
    return character == ' ' || character == '\t' || character == '\n' || character == '\f' ||
           character == '\r';
}

// Class lists are split on HTML's ASCII white space and compared exactly.
bool class_list_holds(const char *class_list, const char *wanted)
{
    const std::size_t wanted_length = std::strlen(wanted);
    const char *position = class_list;
    while (*position != '\0') {
        while (is_html_whitespace(*position))
            ++position;
        const char *start = position;
        while (*position != '\0' && !is_html_whitespace(*position))
            ++position;
        const auto length = static_cast<std::size_t>(position - start);
        if (length == wanted_length && length > 0 && std::memcmp(start, wanted, length) == 0)
            return true;
    }
    return false;
}

bool is_spoiler_section(const GumboNode *node)
{
    if (!is_element(node, GUMBO_TAG_DIV))
        return false;
    const char *classes = attribute_value(node, "class");
    return classes != nullptr && class_list_holds(classes, "su-spoiler-content");
}

// Pre-order walk with an explicit stack, so nesting depth costs heap, not
// call stack. visit(node, inside) sees each node once, in document order,
// with inside telling whether an ancestor satisfied is_section; it returns
// false to stop the walk.
template <typename IsSection, typename Visit>
void walk(const GumboNode *root, IsSection is_section, Visit visit)
{
    struct Pending {
        const GumboNode *node;
        bool inside;
    };
    std::vector<Pending> pending{{root, false}};
    while (!pending.empty()) {
        const Pending current = pending.back();
        pending.pop_back();
        if (!visit(current.node, current.inside))
            return;
        const GumboVector *children = children_of(current.node);
        if (children == nullptr)
            continue;
        const bool inside = current.inside || is_section(current.node);
        for (unsigned int index = children->length; index > 0; --index)
            pending.push_back({static_cast<const GumboNode *>(children->data[index - 1]), inside});
    }
}

} // namespace

ImageLookup first_image_source(const QString &html, const ParseLimits &limits)
{
    const ParsedDocument parsed(html, limits);
    ImageLookup lookup;
    walk(
        parsed.document(), [](const GumboNode *) { return false; },
        [&lookup](const GumboNode *node, bool) {
            if (!is_element(node, GUMBO_TAG_IMG))
                return true;
            if (const char *src = attribute_value(node, "src")) {
                lookup.result = ImageLookup::Result::Source;
                lookup.src = attribute_text(src);
            } else {
                lookup.result = ImageLookup::Result::NoSource;
            }
            return false;
        });
    return lookup;
}

QList<std::optional<QString>> spoiler_link_hrefs(const QString &html, const ParseLimits &limits)
{
    const ParsedDocument parsed(html, limits);
    QList<std::optional<QString>> hrefs;
    walk(parsed.document(), is_spoiler_section, [&hrefs](const GumboNode *node, bool inside) {
        if (inside && is_element(node, GUMBO_TAG_A)) {
            const char *href = attribute_value(node, "href");
            hrefs.append(href == nullptr ? std::nullopt : std::optional<QString>(attribute_text(href)));
        }
        return true;
    });
    return hrefs;
}

} // namespace net
