#include "net/html.h"

#include "base/error.h"

#include <QStringDecoder>

#include <gumbo.h>

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace net {
namespace {

using Clock = std::chrono::steady_clock;

// ---- The linear pass before parsing -------------------------------------
//
// It follows the tokenizer's rules for tags, attributes, comments and raw
// text, and keeps a stack of open elements by name: an end tag closes up to
// the nearest open element of its name, or is ignored. Elements that never
// nest through repetition (void elements, and those whose end tag may be
// left out, such as p, li and td) are not counted as levels. It is a model,
// not the parser: shapes it misses still meet the memory bound and the
// deadline during the parse.

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_void(std::string_view name)
{
    return is_one_of(name,
                     {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image",
                      "img", "input", "keygen", "link", "meta", "param", "source", "track", "wbr"});
}

// Their end tag may be left out: a repeated one closes the previous one.
bool is_unnested(std::string_view name)
{
    return is_one_of(name, {"html",   "head",     "body",    "p",  "li", "dt",    "dd",
                            "option", "optgroup", "tr",      "td", "th", "thead", "tbody",
                            "tfoot",  "colgroup", "caption", "rb", "rt", "rtc",   "rp"});
}

// Text up to the matching end tag, without markup (plaintext runs to the end
// of the page; stopping at its end tag only counts more markup).
bool is_raw_text(std::string_view name)
{
    return is_one_of(
        name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "plaintext"});
}

QString too_slow()
{
    return QStringLiteral("the page took too long to read");
}

class Shape {
public:
    Shape(QByteArrayView text, const ParseLimits &limits)
        : text(text)
        , limits(limits)
        , svg(id_of("svg"))
        , math(id_of("math"))
    {}

    // Throws Error when the page is beyond a bound.
    void check()
    {
        while (at < text.size()) {
            const qsizetype open = text.indexOf('<', at);
            if (open < 0)
                return;
            at = open + 1;
            if ((++markup & 0xffff) == 0)
                check_abort(limits);
            const char next = peek(0);
            if (is_letter(next)) {
                start_tag();
            } else if (next == '/') {
                ++at;
                if (is_letter(peek(0)))
                    end_tag();
                else if (peek(0) == '>')
                    ++at;
                else
                    comment_to('>');
            } else if (next == '!') {
                ++at;
                if (peek(0) == '-' && peek(1) == '-')
                    comment();
                else
                    comment_to('>');
            } else if (next == '?') {
                comment_to('>');
            }
        }
    }

    static void check_abort(const ParseLimits &limits)
    {
        if (limits.abort && limits.abort->load(std::memory_order_relaxed))
            throw Error(QStringLiteral("reading the page was aborted"));
    }

private:
    char peek(qsizetype offset) const { return at + offset < text.size() ? text[at + offset] : '\0'; }

    void count_node()
    {
        if (++nodes > max_elements)
            throw Error(u"the page has too many elements (more than " % QString::number(max_elements) % u')');
    }

    // Reads a tag name, lower-cased, and leaves `at` behind it.
    void read_name()
    {
        name.clear();
        while (at < text.size() && !is_space(text[at]) && text[at] != '/' && text[at] != '>')
            name.push_back(lower(text[at++]));
    }

    // Goes through a tag's attributes to its '>'; true when it ends in "/>".
    // A tag cut off by the end of the text is dropped by the parser too.
    bool read_attributes()
    {
        qsizetype count = 0;
        bool self_closing = false;
        while (at < text.size()) {
            const char c = text[at];
            if (is_space(c)) {
                ++at;
                continue;
            }
            if (c == '>') {
                ++at;
                return self_closing;
            }
            if (c == '/') {
                ++at;
                self_closing = peek(0) == '>';
                continue;
            }
            self_closing = false;
            if (++count > max_element_attributes)
                throw Error(u"the page has an element with more than " %
                            QString::number(max_element_attributes) % u" attributes");
            if (++attributes > max_attributes)
                throw Error(u"the page has too many attributes (more than " %
                            QString::number(max_attributes) % u')');
            // The name; a leading '=' belongs to it.
            ++at;
            while (at < text.size() && !is_space(text[at]) && text[at] != '/' && text[at] != '>' &&
                   text[at] != '=')
                ++at;
            while (at < text.size() && is_space(text[at]))
                ++at;
            if (peek(0) != '=')
                continue;
            ++at;
            while (at < text.size() && is_space(text[at]))
                ++at;
            const char quote = peek(0);
            if (quote == '"' || quote == '\'') {
                const qsizetype close = text.indexOf(quote, at + 1);
                at = close < 0 ? text.size() : close + 1;
            } else {
                while (at < text.size() && !is_space(text[at]) && text[at] != '>')
                    ++at;
            }
        }
        return false;
    }

    int id_of(const std::string &tag)
    {
        const auto found = ids.find(tag);
        if (found != ids.end())
            return found->second;
        const int id = int(open_count.size());
        ids.emplace(tag, id);
        open_count.push_back(0);
        return id;
    }

    void close_through(int id)
    {
        while (!stack.empty()) {
            const int top = stack.back();
            stack.pop_back();
            --open_count[size_t(top)];
            if (top == id)
                return;
        }
    }

    bool in_foreign_content() const { return open_count[size_t(svg)] > 0 || open_count[size_t(math)] > 0; }

    void start_tag()
    {
        read_name();
        const bool self_closing = read_attributes();
        count_node();
        if (is_void(name) || is_unnested(name))
            return;
        const bool foreign = in_foreign_content();
        if (foreign && self_closing)
            return;
        if (!foreign && is_raw_text(name)) {
            skip_raw_text();
            return;
        }
        const int id = id_of(name);
        // A new link closes the one still open.
        if (name == "a" && open_count[size_t(id)] > 0)
            close_through(id);
        stack.push_back(id);
        ++open_count[size_t(id)];
        if (stack.size() > size_t(max_nesting))
            throw Error(u"the page nests its elements too deeply (more than " % QString::number(max_nesting) %
                        u" levels)");
    }

    void end_tag()
    {
        read_name();
        read_attributes();
        const auto found = ids.find(name);
        if (found != ids.end() && open_count[size_t(found->second)] > 0)
            close_through(found->second);
    }

    // Up to the next "</name", in any case, or to the end for plaintext.
    void skip_raw_text()
    {
        while (at < text.size()) {
            const qsizetype open = text.indexOf("</", at);
            if (open < 0)
                break;
            at = open + 2;
            qsizetype i = 0;
            while (i < qsizetype(name.size()) && lower(peek(i)) == name[size_t(i)])
                ++i;
            if (i == qsizetype(name.size())) {
                at += i;
                read_attributes();
                return;
            }
        }
        at = text.size();
    }

    // After "<!--": up to "-->" or "--!>", where "<!-->" and "<!--->" are
    // whole comments already.
    void comment()
    {
        count_node();
        const qsizetype first_dash = at;
        while (at < text.size()) {
            const qsizetype close = text.indexOf('>', at);
            if (close < 0)
                break;
            at = close + 1;
            const qsizetype dashes = text[close - 1] == '!' ? close - 3 : close - 2;
            if (dashes >= first_dash && text[dashes] == '-' && text[dashes + 1] == '-')
                return;
        }
        at = text.size();
    }

    // Doctypes, processing instructions and other bogus comments.
    void comment_to(char end)
    {
        count_node();
        const qsizetype close = text.indexOf(end, at);
        at = close < 0 ? text.size() : close + 1;
    }

    const QByteArrayView text;
    const ParseLimits &limits;
    qsizetype at = 0;
    qsizetype markup = 0;
    qsizetype nodes = 0;
    qsizetype attributes = 0;
    std::string name;
    std::unordered_map<std::string, int> ids;
    std::vector<int> open_count; // by id: how many are on the stack
    std::vector<int> stack;      // ids of the open elements
    const int svg;
    const int math;
};

// ---- The parse ----------------------------------------------------------

// Every block gumbo allocates is linked into one list, so that a whole tree
// is freed in a loop: gumbo_destroy_output recurses once per level and runs
// out of stack on deeply nested documents.
struct alignas(std::max_align_t) Block {
    Block *previous;
    Block *next;
    std::size_t size;
};
static_assert(sizeof(Block) % alignof(std::max_align_t) == 0, "blocks must keep malloc's alignment");

// Owns every block of one parse, and ends a parse that goes past its memory
// bound, its deadline or an abort: gumbo cannot be stopped, so the allocator
// jumps out of it. Nothing is lost: gumbo is C, keeps no state outside its
// blocks, and the blocks are all freed here.
class Arena final {
public:
    explicit Arena(const ParseLimits &limits)
        : limits(limits)
    {}

    ~Arena()
    {
        for (Block *block = blocks.next; block != &blocks;) {
            Block *next = block->next;
            std::free(block);
            block = next;
        }
    }

    Q_DISABLE_COPY_MOVE(Arena)

    // nullptr when the parse was ended; then stop_reason() tells why.
    GumboOutput *parse(const QByteArray &utf8)
    {
        GumboOptions options = kGumboDefaultOptions;
        // Recording parse errors copies the open-element stack per error:
        // quadratic time and memory on unclosed tags.
        options.max_errors = 0;
        options.allocator = &Arena::allocate;
        options.deallocator = &Arena::deallocate;
        options.userdata = this;
        if (setjmp(escape) != 0)
            return nullptr;
        return gumbo_parse_with_options(&options, utf8.constData(), static_cast<std::size_t>(utf8.size()));
    }

    QString stop_reason() const
    {
        switch (stop) {
        case Stop::memory:
            return u"the page needs more than " % QString::number(limits.memory / (1024 * 1024)) %
                   u" MiB to read";
        case Stop::deadline:
            return too_slow();
        case Stop::abort:
            break;
        }
        return QStringLiteral("reading the page was aborted");
    }

private:
    enum class Stop { memory, deadline, abort };

    // Time and abort are looked at every so many allocations: between two,
    // gumbo does at most one pass over its open elements.
    static constexpr unsigned check_interval = 256;

    [[noreturn]] void end_parse(Stop why)
    {
        stop = why;
        std::longjmp(escape, 1);
    }

    static void *allocate(void *userdata, std::size_t size)
    {
        auto &arena = *static_cast<Arena *>(userdata);
        if (size > std::size_t(arena.limits.memory) - arena.held)
            arena.end_parse(Stop::memory);
        if (++arena.allocations % check_interval == 0) {
            if (arena.limits.abort && arena.limits.abort->load(std::memory_order_relaxed))
                arena.end_parse(Stop::abort);
            if (Clock::now() >= arena.limits.deadline)
                arena.end_parse(Stop::deadline);
        }
        auto *block = static_cast<Block *>(std::malloc(sizeof(Block) + size));
        // Gumbo does not check for a failed allocation.
        if (block == nullptr)
            std::abort();
        block->size = size;
        block->previous = &arena.blocks;
        block->next = arena.blocks.next;
        arena.blocks.next->previous = block;
        arena.blocks.next = block;
        arena.held += size;
        return block + 1;
    }

    static void deallocate(void *userdata, void *pointer)
    {
        if (pointer == nullptr)
            return;
        auto &arena = *static_cast<Arena *>(userdata);
        Block *block = static_cast<Block *>(pointer) - 1;
        block->previous->next = block->next;
        block->next->previous = block->previous;
        arena.held -= block->size;
        std::free(block);
    }

    const ParseLimits &limits;
    Block blocks{&blocks, &blocks, 0};
    std::size_t held = 0; // bytes in blocks
    unsigned allocations = 0;
    Stop stop = Stop::abort;
    std::jmp_buf escape;
};

class ParsedDocument final {
public:
    ParsedDocument(const QString &html, const ParseLimits &limits)
        : utf8(html.toUtf8())
        , arena(limits)
    {
        Shape::check_abort(limits);
        Shape(utf8, limits).check();
        if (Clock::now() >= limits.deadline)
            throw Error(too_slow());
        output = arena.parse(utf8);
        if (output == nullptr)
            throw Error(arena.stop_reason());
    }

    Q_DISABLE_COPY_MOVE(ParsedDocument)

    const GumboNode *document() const { return output->document; }

private:
    // The tree points into the parsed text, so it lives as long as the tree.
    const QByteArray utf8;
    Arena arena;
    GumboOutput *output = nullptr;
};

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
