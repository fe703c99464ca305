#include "net/html.h"

#include "base/error.h"

#include <QStringDecoder>

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace net {
namespace {

using Clock = std::chrono::steady_clock;

// ---- The linear pass before parsing -------------------------------------
//
// It follows the tokenizer's rules for tags, attributes, comments and raw
// text, and the tree builder's rules for what stays open: a stack of open
// elements with their namespace, the implied closings of list items,
// options, ruby text and headings, end tags that stop at a scope boundary or
// at a special element, select content, HTML read inside svg and math at
// their integration points, and the parts open in each table or template,
// which close what was moved out of the table or left open in them. Elements that never nest through
// repetition (void elements, and those whose end tag may be left out, such as td and tr) are not counted as
// levels. It is a model, not the parser: shapes it misses still meet the memory bound and the deadline during
// the parse.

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
    return is_one_of(name, {"area",  "base", "basefont", "bgsound", "br",    "col",     "embed",
                            "frame", "hr",   "image",    "img",     "input", "isindex", "keygen",
                            "link",  "meta", "param",    "source",  "track", "wbr",     "menuitem"});
}

// Their end tag may be left out: a repeated one closes the previous one, or
// the parser ignores them outside their table.
bool is_unnested(std::string_view name)
{
    return is_one_of(name, {"html", "head", "body", "tr", "td", "th", "thead", "tbody", "tfoot", "colgroup",
                            "caption", "frameset"});
}

// Text up to the matching end tag, without markup (plaintext runs to the end
// of the page; stopping at its end tag only counts more markup).
bool is_raw_text(std::string_view name)
{
    return is_one_of(
        name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "plaintext"});
}

// The tags the parser knows. It takes every other name for one and the same
// unknown tag, so that any unknown end tag closes any unknown element.
bool parser_knows(std::string_view name)
{
    static const std::unordered_set<std::string_view> known{"html",       "head",
                                                            "title",      "base",
                                                            "link",       "meta",
                                                            "style",      "script",
                                                            "noscript",   "template",
                                                            "body",       "article",
                                                            "section",    "nav",
                                                            "aside",      "h1",
                                                            "h2",         "h3",
                                                            "h4",         "h5",
                                                            "h6",         "hgroup",
                                                            "header",     "footer",
                                                            "address",    "p",
                                                            "hr",         "pre",
                                                            "blockquote", "ol",
                                                            "ul",         "li",
                                                            "dl",         "dt",
                                                            "dd",         "figure",
                                                            "figcaption", "main",
                                                            "div",        "a",
                                                            "em",         "strong",
                                                            "small",      "s",
                                                            "cite",       "q",
                                                            "dfn",        "abbr",
                                                            "data",       "time",
                                                            "code",       "var",
                                                            "samp",       "kbd",
                                                            "sub",        "sup",
                                                            "i",          "b",
                                                            "u",          "mark",
                                                            "ruby",       "rt",
                                                            "rp",         "bdi",
                                                            "bdo",        "span",
                                                            "br",         "wbr",
                                                            "ins",        "del",
                                                            "image",      "img",
                                                            "iframe",     "embed",
                                                            "object",     "param",
                                                            "video",      "audio",
                                                            "source",     "track",
                                                            "canvas",     "map",
                                                            "area",       "math",
                                                            "mi",         "mo",
                                                            "mn",         "ms",
                                                            "mtext",      "mglyph",
                                                            "malignmark", "annotation-xml",
                                                            "svg",        "foreignobject",
                                                            "desc",       "table",
                                                            "caption",    "colgroup",
                                                            "col",        "tbody",
                                                            "thead",      "tfoot",
                                                            "tr",         "td",
                                                            "th",         "form",
                                                            "fieldset",   "legend",
                                                            "label",      "input",
                                                            "button",     "select",
                                                            "datalist",   "optgroup",
                                                            "option",     "textarea",
                                                            "keygen",     "output",
                                                            "progress",   "meter",
                                                            "details",    "summary",
                                                            "menu",       "menuitem",
                                                            "applet",     "acronym",
                                                            "bgsound",    "dir",
                                                            "frame",      "frameset",
                                                            "noframes",   "isindex",
                                                            "listing",    "xmp",
                                                            "nextid",     "noembed",
                                                            "plaintext",  "rb",
                                                            "strike",     "basefont",
                                                            "big",        "blink",
                                                            "center",     "font",
                                                            "marquee",    "multicol",
                                                            "nobr",       "spacer",
                                                            "tt",         "rtc"};
    return known.contains(name);
}

// Start tags that first close a paragraph (a table only in standards mode,
// which the model leaves open).
bool closes_paragraph(std::string_view name)
{
    return is_one_of(name, {"address",   "article", "aside",    "blockquote", "center", "details", "dir",
                            "div",       "dl",      "fieldset", "figcaption", "figure", "footer",  "header",
                            "hgroup",    "main",    "menu",     "nav",        "ol",     "p",       "section",
                            "summary",   "ul",      "h1",       "h2",         "h3",     "h4",      "h5",
                            "h6",        "pre",     "listing",  "form",       "li",     "dd",      "dt",
                            "plaintext", "xmp",     "hr",       "isindex"});
}

// Start tags of a table's parts.
bool is_table_part(std::string_view name)
{
    return is_one_of(name, {"caption", "col", "colgroup", "tbody", "tfoot", "thead", "tr", "td", "th"});
}

bool is_heading(std::string_view name)
{
    return is_one_of(name, {"h1", "h2", "h3", "h4", "h5", "h6"});
}

bool is_formatting(std::string_view name)
{
    return is_one_of(name, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike",
                            "strong", "tt", "u"});
}

// End tags that close only an element in scope, past special elements.
bool closes_in_scope(std::string_view name)
{
    return is_one_of(name, {"address", "article", "aside",   "blockquote", "button",   "center",
                            "details", "dir",     "div",     "dl",         "fieldset", "figcaption",
                            "figure",  "footer",  "header",  "hgroup",     "listing",  "main",
                            "menu",    "nav",     "ol",      "pre",        "section",  "summary",
                            "ul",      "applet",  "marquee", "object",     "table",    "template"});
}

// Start tags that end svg or math content and are read as HTML.
bool breaks_out_of_foreign(std::string_view name)
{
    return is_one_of(name,
                     {"b",      "big",  "blockquote", "body",  "br",   "center", "code",    "dd",   "div",
                      "dl",     "dt",   "em",         "embed", "h1",   "h2",     "h3",      "h4",   "h5",
                      "h6",     "head", "hr",         "i",     "img",  "li",     "listing", "menu", "meta",
                      "nobr",   "ol",   "p",          "pre",   "ruby", "s",      "small",   "span", "strong",
                      "strike", "sub",  "sup",        "table", "tt",   "u",      "ul",      "var"});
}

QString too_slow()
{
    return QStringLiteral("the page took too long to read");
}

enum class Space : unsigned char { html, svg, math };

// What the tree builder makes of an element, by namespace and name.
struct Kind {
    Space space = Space::html;
    std::string name;
    bool special = false;    // an unknown end tag is not matched past it
    bool boundary = false;   // the scope of an end tag ends at it
    bool html_point = false; // its start tags are read as HTML
    bool text_point = false; // the same, but for mglyph and malignmark
    bool list_stop = false;  // a new li, dd or dt does not close one below it
    // What the rules ask of an HTML tag of this name.
    struct Tag {
        bool closes_paragraph = false;
        bool opens_nothing = false; // void, or its end tag may be left out
        bool raw_text = false;
        bool heading = false;
        bool formatting = false;
        bool closes_in_scope = false;
    } tag;
};

Kind kind_of(Space space, const std::string &name)
{
    Kind kind;
    kind.space = space;
    kind.name = name;
    if (space == Space::svg) {
        kind.html_point = is_one_of(name, {"foreignobject", "desc", "title"});
        kind.special = kind.boundary = kind.html_point;
    } else if (space == Space::math) {
        kind.text_point = is_one_of(name, {"mi", "mo", "mn", "ms", "mtext"});
        kind.special = kind.boundary = kind.text_point || name == "annotation-xml";
    } else {
        kind.boundary = is_one_of(
            name, {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template"});
        kind.special =
            kind.boundary || is_void(name) || is_unnested(name) || is_raw_text(name) || is_heading(name) ||
            closes_in_scope(name) ||
            is_one_of(name, {"dd", "dt", "form", "frame", "isindex", "li", "noscript", "p", "select"});
    }
    kind.list_stop = kind.special && name != "address" && name != "div" && name != "p";
    if (space == Space::html) {
        kind.tag = {closes_paragraph(name), is_void(name) || is_unnested(name),
                    is_raw_text(name),      is_heading(name),
                    is_formatting(name),    closes_in_scope(name)};
    }
    return kind;
}

class Shape {
public:
    Shape(QByteArrayView text, const ParseLimits &limits)
        : text(text)
        , limits(limits)
    {
        fixed = {id_of(Space::html, "select"), id_of(Space::html, "template"), id_of(Space::html, "ruby"),
                 id_of(Space::html, "dd"),     id_of(Space::html, "dt"),       id_of(Space::html, "button"),
                 id_of(Space::html, "a"),      id_of(Space::html, "p"),        id_of(Space::html, "table"),
                 id_of(Space::html, "ol"),     id_of(Space::html, "ul"),       {}};
        for (int level = 0; level < 6; ++level)
            fixed.headings[size_t(level)] = id_of(Space::html, "h" + std::to_string(level + 1));
    }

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
                    empty_end_tag = ++at;
                else
                    comment_to(">");
            } else if (next == '!') {
                ++at;
                if (peek(0) == '-' && peek(1) == '-')
                    comment();
                else if (top_is_foreign() && text.sliced(at).startsWith("[CDATA["))
                    comment_to("]]>");
                else
                    comment_to(">");
            } else if (next == '?') {
                comment_to(">");
            }
        }
    }

    static void check_abort(const ParseLimits &limits)
    {
        if (limits.abort && limits.abort->load(std::memory_order_relaxed))
            throw Error(QStringLiteral("reading the page was aborted"));
    }

private:
    // One element on the stack; a form closed from under its children stays
    // as a level without an element (id < 0), as it stays in the tree.
    struct Open {
        int id;
        bool html_point; // annotation-xml whose encoding is HTML
    };

    // How the parser reads table parts: in a table, its body, row, cell,
    // caption or column group; in a template as its first start tag says.
    enum class Mode : unsigned char { undecided, body, table, table_body, row, cell, caption, column_group };

    // The parts open in a table or template ("tbody" is 'b', "th" is 'h').
    struct Context {
        int position;
        Mode base;
        char section = 0;
        char cell = 0;
        bool row = false;
        bool caption = false;
        bool colgroup = false;
    };

    // What read_attributes saw besides the end of the tag.
    struct Attributes {
        bool self_closing = false;
        bool html_encoding = false; // encoding="text/html" or "application/xhtml+xml"
        bool font_style = false;    // color, face or size
    };

    char peek(qsizetype offset) const { return at + offset < text.size() ? text[at + offset] : '\0'; }

    void count_node()
    {
        if (++nodes > limits.elements)
            throw Error(u"the page has too many elements (more than " % QString::number(limits.elements) %
                        u')');
    }

    // The parser searched that many open elements and closed nothing.
    void count_search(qsizetype levels)
    {
        work += levels;
        if (work > limits.search_work)
            throw Error(u"the page has too many misplaced tags for its nesting (more than " %
                        QString::number(limits.search_work) % u" levels searched)");
    }

    // Reads a tag name, lower-cased, and leaves `at` behind it.
    void read_name()
    {
        name.clear();
        while (at < text.size() && !is_space(text[at]) && text[at] != '/' && text[at] != '>')
            name.push_back(lower(text[at++]));
    }

    bool lower_equals(qsizetype from, qsizetype to, std::string_view word) const
    {
        if (to - from != qsizetype(word.size()))
            return false;
        for (qsizetype i = from; i < to; ++i) {
            if (lower(text[i]) != word[size_t(i - from)])
                return false;
        }
        return true;
    }

    // Goes through a tag's attributes to its '>'.
    // A tag cut off by the end of the text is dropped by the parser too.
    Attributes read_attributes()
    {
        qsizetype count = 0;
        Attributes seen;
        while (at < text.size()) {
            const char c = text[at];
            if (is_space(c)) {
                ++at;
                continue;
            }
            if (c == '>') {
                ++at;
                return seen;
            }
            if (c == '/') {
                ++at;
                seen.self_closing = peek(0) == '>';
                continue;
            }
            seen.self_closing = false;
            if (++count > max_element_attributes)
                throw Error(u"the page has an element with more than " %
                            QString::number(max_element_attributes) % u" attributes");
            if (++attributes > max_attributes)
                throw Error(u"the page has too many attributes (more than " %
                            QString::number(max_attributes) % u')');
            // The name; a leading '=' belongs to it.
            const qsizetype name_start = at++;
            while (at < text.size() && !is_space(text[at]) && text[at] != '/' && text[at] != '>' &&
                   text[at] != '=')
                ++at;
            const qsizetype name_end = at;
            if (lower_equals(name_start, name_end, "color") || lower_equals(name_start, name_end, "face") ||
                lower_equals(name_start, name_end, "size"))
                seen.font_style = true;
            while (at < text.size() && is_space(text[at]))
                ++at;
            if (peek(0) != '=')
                continue;
            ++at;
            while (at < text.size() && is_space(text[at]))
                ++at;
            const char quote = peek(0);
            qsizetype value_start = at;
            qsizetype value_end = 0;
            if (quote == '"' || quote == '\'') {
                const qsizetype close = text.indexOf(quote, at + 1);
                value_start = at + 1;
                value_end = close < 0 ? text.size() : close;
                at = close < 0 ? text.size() : close + 1;
            } else {
                while (at < text.size() && !is_space(text[at]) && text[at] != '>')
                    ++at;
                value_end = at;
            }
            if (lower_equals(name_start, name_end, "encoding") &&
                (lower_equals(value_start, value_end, "text/html") ||
                 lower_equals(value_start, value_end, "application/xhtml+xml")))
                seen.html_encoding = true;
        }
        return seen;
    }

    // The key of an element in `ids`: its namespace and name.
    void make_key(Space space, const std::string &tag)
    {
        key.assign(1, char('0' + int(space)));
        if (space != Space::html || parser_knows(tag))
            key += tag;
    }

    // An element started right after "</>" is, for the parser, named so
    // that no end tag matches it in foreign content.
    int id_of(Space space, const std::string &tag, bool unmatched = false)
    {
        make_key(space, tag);
        if (unmatched)
            key[0] = char(key[0] + 3);
        const auto found = ids.find(key);
        if (found != ids.end())
            return found->second;
        const int id = int(kinds.size());
        ids.emplace(key, id);
        kinds.push_back(kind_of(space, key.substr(1)));
        positions.emplace_back();
        return id;
    }

    // The id of an element of that name, or -1 when none was ever open.
    int known(Space space, const std::string &tag)
    {
        make_key(space, tag);
        const auto found = ids.find(key);
        return found == ids.end() ? -1 : found->second;
    }

    static int top_of(const std::vector<int> &list) { return list.empty() ? -1 : list.back(); }

    // Stack position of the topmost open element with that id, or -1.
    int position_of(int id) const { return id < 0 ? -1 : top_of(positions[size_t(id)]); }

    const Kind *top_kind() const
    {
        for (auto open = stack.rbegin(); open != stack.rend(); ++open) {
            if (open->id >= 0)
                return &kinds[size_t(open->id)];
        }
        return nullptr;
    }

    bool top_is(Space space, std::string_view tag) const
    {
        const Kind *kind = top_kind();
        return kind != nullptr && kind->space == space && kind->name == tag;
    }

    bool top_is_foreign() const
    {
        const Kind *kind = top_kind();
        return kind != nullptr && kind->space != Space::html;
    }

    // Whether the element at that position is in scope for an end tag.
    bool in_scope(int position) const { return position >= 0 && position >= top_of(boundaries); }

    void push(int id, bool html_point = false)
    {
        const Kind &kind = kinds[size_t(id)];
        const int position = int(stack.size());
        stack.push_back({id, html_point});
        positions[size_t(id)].push_back(position);
        if (kind.special)
            specials.push_back(position);
        if (kind.boundary)
            boundaries.push_back(position);
        if (kind.list_stop)
            list_stops.push_back(position);
        if (kind.space == Space::html)
            html.push_back(position);
        if (id == fixed.table || id == fixed.template_)
            contexts.push_back({position, id == fixed.table ? Mode::table : Mode::undecided});
        if (stack.size() > size_t(limits.nesting))
            throw Error(u"the page nests its elements too deeply (more than " %
                        QString::number(limits.nesting) % u" levels)");
    }

    void pop()
    {
        const Open open = stack.back();
        stack.pop_back();
        if (open.id < 0)
            return;
        const Kind &kind = kinds[size_t(open.id)];
        positions[size_t(open.id)].pop_back();
        if (kind.special)
            specials.pop_back();
        if (kind.boundary)
            boundaries.pop_back();
        if (kind.list_stop)
            list_stops.pop_back();
        if (kind.space == Space::html)
            html.pop_back();
        if (open.id == fixed.table || open.id == fixed.template_)
            contexts.pop_back();
    }

    void close_through(int position)
    {
        while (int(stack.size()) > position)
            pop();
    }

    void pop_while_top_is(std::initializer_list<std::string_view> tags)
    {
        const Kind *kind = top_kind();
        while (kind != nullptr && kind->space == Space::html && is_one_of(kind->name, tags)) {
            pop();
            kind = top_kind();
        }
    }

    // Select content holds only options; everything else is dropped. A
    // template inside it holds ordinary content again.
    bool in_select()
    {
        const int select = position_of(fixed.select);
        return select >= 0 && select > position_of(fixed.template_);
    }

    // True when the start tag is read by the foreign rules.
    bool foreign_start() const
    {
        if (stack.empty() || stack.back().id < 0)
            return false;
        const Kind &top = kinds[size_t(stack.back().id)];
        if (top.space == Space::html || top.html_point || stack.back().html_point)
            return false;
        if (top.text_point && name != "mglyph" && name != "malignmark")
            return false;
        if (top.space == Space::math && top.name == "annotation-xml" && name == "svg")
            return false;
        return true;
    }

    void start_tag()
    {
        after_empty = at - 1 == empty_end_tag;
        read_name();
        const Attributes seen = read_attributes();
        count_node();
        while (foreign_start()) {
            if (!breaks_out_of_foreign(name) && !(name == "font" && seen.font_style)) {
                const Space space = top_kind()->space;
                if (!seen.self_closing)
                    push(id_of(space, name, after_empty),
                         space == Space::math && name == "annotation-xml" && seen.html_encoding);
                return;
            }
            // Back to the nearest HTML element or integration point, and read again.
            pop();
            while (top_is_foreign() && !stack.back().html_point && !top_kind()->html_point &&
                   !top_kind()->text_point)
                pop();
        }
        html_start(seen);
    }

    void html_start(const Attributes &seen)
    {
        if (in_select()) {
            select_start(seen);
            return;
        }
        const int id = id_of(Space::html, name);
        const Kind::Tag tag = kinds[size_t(id)].tag;
        decide_template();
        // A template of columns holds col elements only: the parser drops
        // every other tag, also those that would start raw text.
        if (!contexts.empty() && contexts.back().base == Mode::column_group && name != "template")
            return;
        if (is_table_part(name)) {
            table_part_start();
        } else if (name == "table" && !contexts.empty() && contexts.back().base == Mode::table &&
                   mode_of(contexts.back()) != Mode::cell && mode_of(contexts.back()) != Mode::caption) {
            // A table started outside a cell or caption ends the open one.
            close_through(contexts.back().position);
        }
        if (tag.closes_paragraph && !(name == "form" && form_open))
            close_paragraph();
        if (tag.opens_nothing)
            return;
        if (tag.raw_text) {
            skip_raw_text();
            return;
        }
        if (name == "svg" || name == "math") {
            const Space space = name == "svg" ? Space::svg : Space::math;
            if (!seen.self_closing)
                push(id_of(space, name, after_empty));
            return;
        }
        if (name == "option" || name == "optgroup") {
            if (top_is(Space::html, "option"))
                pop();
        } else if (name == "rb" || name == "rtc" || name == "rp" || name == "rt") {
            if (in_scope(position_of(fixed.ruby))) {
                if (name == "rb" || name == "rtc")
                    pop_while_top_is({"option", "optgroup", "rb", "rp", "rt", "rtc"});
                else
                    pop_while_top_is({"option", "optgroup", "rb", "rp", "rt"});
            }
        } else if (name == "li" || name == "dd" || name == "dt") {
            int item = position_of(known(Space::html, name));
            if (name != "li")
                item = std::max(position_of(fixed.dd), position_of(fixed.dt));
            if (item >= 0 && item >= top_of(list_stops))
                close_through(item);
            else
                count_search(qsizetype(stack.size()) - std::max(top_of(list_stops), 0));
        } else if (tag.heading) {
            const Kind *top = top_kind();
            if (top != nullptr && top->space == Space::html && is_heading(top->name))
                pop();
        } else if (name == "button") {
            const int button = position_of(fixed.button);
            if (in_scope(button))
                close_through(button);
            else
                count_search(qsizetype(stack.size()) - std::max(top_of(boundaries), 0));
        } else if (name == "a") {
            // A new link closes the one still open, as its end tag would.
            const int link = position_of(fixed.a);
            if (link >= 0 && top_of(specials) < link)
                close_through(link);
        } else if (name == "form") {
            if (form_open)
                return;
            form_open = true;
            form_position = int(stack.size());
        }
        push(id);
    }

    // A template's first start tag sets how it reads its content: as a
    // table, its body, a row, column groups, or as a body.
    void decide_template()
    {
        if (contexts.empty() || contexts.back().base != Mode::undecided ||
            contexts.back().position != int(stack.size()) - 1 ||
            is_one_of(name, {"base", "basefont", "bgsound", "link", "meta", "noframes", "script", "style",
                             "template", "title"}))
            return;
        Mode &base = contexts.back().base;
        if (is_one_of(name, {"caption", "colgroup", "tbody", "tfoot", "thead"}))
            base = Mode::table;
        else if (name == "col")
            base = Mode::column_group;
        else if (name == "tr")
            base = Mode::table_body;
        else if (name == "td" || name == "th")
            base = Mode::row;
        else
            base = Mode::body;
    }

    // How the parser reads the next table part in that table or template.
    static Mode mode_of(const Context &context)
    {
        if (context.cell != 0)
            return Mode::cell;
        if (context.row)
            return Mode::row;
        if (context.section != 0)
            return Mode::table_body;
        if (context.caption)
            return Mode::caption;
        if (context.colgroup)
            return Mode::column_group;
        return context.base;
    }

    // The parser keeps no element between a table and its open parts: what
    // it moved out of the table, or what was left open in a part, closes when
    // that part closes or a new part starts. The parts are not levels. Parts
    // that the open ones do not allow are dropped.
    void table_part_start()
    {
        if (contexts.empty())
            return;
        Context &context = contexts.back();
        const bool cell = name == "td" || name == "th";
        Mode mode = mode_of(context);
        for (;;) {
            switch (mode) {
            case Mode::table:
                close_through(context.position + 1);
                context = {context.position, context.base};
                if (name == "caption") {
                    context.caption = true;
                } else if (name == "colgroup" || name == "col") {
                    context.colgroup = true;
                } else {
                    context.section = is_one_of(name, {"tbody", "thead", "tfoot"}) ? name[1] : 'b';
                    context.row = name == "tr" || cell;
                    context.cell = cell ? name[1] : 0;
                }
                return;
            case Mode::table_body:
                if (name == "tr" || cell) {
                    close_through(context.position + 1);
                    context.row = true;
                    context.cell = cell ? name[1] : 0;
                    return;
                }
                if (context.section == 0)
                    return;
                close_through(context.position + 1);
                context.section = 0;
                mode = Mode::table;
                break;
            case Mode::row:
                if (cell) {
                    close_through(context.position + 1);
                    context.cell = name[1];
                    return;
                }
                if (!context.row)
                    return;
                close_through(context.position + 1);
                context.row = false;
                mode = Mode::table_body;
                break;
            case Mode::cell:
                close_through(context.position + 1);
                context.cell = 0;
                mode = Mode::row;
                break;
            case Mode::caption:
                close_through(context.position + 1);
                context.caption = false;
                mode = Mode::table;
                break;
            case Mode::column_group:
                if (!context.colgroup)
                    return;
                close_through(context.position + 1);
                context.colgroup = false;
                mode = Mode::table;
                break;
            default:
                return;
            }
        }
    }

    // End tags of table parts close the part with all it holds, or nothing.
    void table_part_end()
    {
        if (contexts.empty())
            return;
        Context &context = contexts.back();
        bool closes = false;
        if (name == "td" || name == "th") {
            closes = context.cell == name[1];
            if (closes)
                context.cell = 0;
        } else if (name == "tr") {
            closes = context.row;
            if (closes) {
                context.cell = 0;
                context.row = false;
            }
        } else if (name == "tbody" || name == "thead" || name == "tfoot") {
            closes = context.section == name[1];
            if (closes) {
                context.cell = 0;
                context.row = false;
                context.section = 0;
            }
        } else if (name == "caption") {
            closes = context.caption;
            context.caption = false;
        } else if (name == "colgroup") {
            closes = context.colgroup;
            context.colgroup = false;
        }
        if (closes)
            close_through(context.position + 1);
    }

    // False when no paragraph was open to close.
    bool close_paragraph()
    {
        const int paragraph = position_of(fixed.p);
        const int button = position_of(fixed.button);
        if (in_scope(paragraph) && paragraph > button) {
            close_through(paragraph);
            return true;
        }
        count_search(qsizetype(stack.size()) - std::max({top_of(boundaries), button, 0}));
        return false;
    }

    void select_start(const Attributes &seen)
    {
        if (name == "option" || name == "optgroup") {
            if (top_is(Space::html, "option"))
                pop();
            if (name == "optgroup" && top_is(Space::html, "optgroup"))
                pop();
            push(id_of(Space::html, name));
        } else if (name == "script") {
            skip_raw_text();
        } else if (name == "template") {
            push(id_of(Space::html, name));
        } else if (name == "select") {
            close_select();
        } else if (is_one_of(name, {"input", "keygen", "textarea"}) ||
                   (select_in_table() &&
                    is_one_of(name, {"caption", "table", "tbody", "tfoot", "thead", "tr", "td", "th"}))) {
            close_select();
            html_start(seen);
        }
    }

    bool select_in_table()
    {
        const int table = position_of(fixed.table);
        return table >= 0 && table < position_of(fixed.select);
    }

    void close_select() { close_through(position_of(fixed.select)); }

    void end_tag()
    {
        // The parser matches foreign elements against the whole text of an
        // end tag: one with more than its name ("</g >", "</g/>"), or right
        // after "</>" (which it reads as part of the tag), closes none.
        const bool follows_empty = at - 2 == empty_end_tag;
        read_name();
        const bool name_only = !follows_empty && peek(0) == '>';
        read_attributes();
        // One that closes nothing was searched for through every level.
        const qsizetype levels = qsizetype(stack.size());
        if (top_is_foreign() && name_only) {
            // The nearest foreign element of that name above every HTML element.
            const int foreign =
                std::max(position_of(known(Space::svg, name)), position_of(known(Space::math, name)));
            if (foreign > top_of(html)) {
                close_through(foreign);
                return;
            }
        }
        html_end();
        if (qsizetype(stack.size()) == levels)
            count_search(levels);
    }

    void html_end()
    {
        const int id = known(Space::html, name);
        if (in_select()) {
            if (name == "option" && top_is(Space::html, "option")) {
                pop();
            } else if (name == "optgroup") {
                if (top_is(Space::html, "option") && stack.size() >= 2 && stack[stack.size() - 2].id >= 0 &&
                    kinds[size_t(stack[stack.size() - 2].id)].name == "optgroup")
                    pop();
                if (top_is(Space::html, "optgroup"))
                    pop();
            } else if (name == "select") {
                close_select();
            } else if (select_in_table() &&
                       is_one_of(name, {"caption", "table", "tbody", "tfoot", "thead", "tr", "td", "th"})) {
                close_select();
                html_end();
            }
            return;
        }
        if (name == "form") {
            form_open = false;
            const int form = position_of(id);
            if (form != form_position || !in_scope(form))
                return;
            if (form == int(stack.size()) - 1) {
                pop();
                return;
            }
            // Only the form leaves the stack; what it holds stays open.
            positions[size_t(id)].pop_back();
            specials.erase(std::find(specials.begin(), specials.end(), form));
            list_stops.erase(std::find(list_stops.begin(), list_stops.end(), form));
            html.erase(std::find(html.begin(), html.end(), form));
            stack[size_t(form)].id = -1;
            return;
        }
        if (is_one_of(name, {"td", "th", "tr", "tbody", "thead", "tfoot", "caption", "colgroup"})) {
            table_part_end();
            return;
        }
        // Without an open paragraph "</p>" makes an empty one, and "</br>"
        // is read as "<br>".
        if (name == "p") {
            if (!close_paragraph())
                count_node();
            return;
        }
        if (name == "br") {
            count_node();
            return;
        }
        const Kind::Tag tag = id < 0 ? Kind::Tag{} : kinds[size_t(id)].tag;
        int position = position_of(id);
        if (tag.heading) {
            for (const int heading : fixed.headings)
                position = std::max(position, position_of(heading));
        }
        if (name == "li") {
            const int list = std::max(position_of(fixed.ol), position_of(fixed.ul));
            if (in_scope(position) && position > list)
                close_through(position);
        } else if (tag.closes_in_scope || tag.heading || name == "dd" || name == "dt") {
            if (in_scope(position))
                close_through(position);
        } else if (tag.formatting) {
            // With a special element inside it the parser moves that element
            // out and keeps it open; the model keeps both.
            if (in_scope(position) && top_of(specials) < position)
                close_through(position);
        } else if (position >= 0 && position >= top_of(specials)) {
            close_through(position);
        }
    }

    // Whether `tag` ("<name" or "</name", in any case) starts at `from` and
    // ends as a tag name does.
    bool tag_at(qsizetype from, std::string_view tag) const
    {
        const qsizetype end = from + qsizetype(tag.size());
        if (end >= text.size() || !lower_equals(from, end, tag))
            return false;
        return is_space(text[end]) || text[end] == '/' || text[end] == '>';
    }

    // Up to the end tag of the element named `name`, or to the end of the
    // page (always for plaintext). Only the whole name ends it: the text of
    // a textarea goes on past "</textareas>".
    void skip_raw_text()
    {
        if (name == "script") {
            skip_script();
            return;
        }
        closing = "</" + name;
        while (at < text.size()) {
            const qsizetype open = text.indexOf("</", at);
            if (open < 0)
                break;
            at = open + 2;
            if (tag_at(open, closing)) {
                at = open + qsizetype(closing.size());
                read_attributes();
                return;
            }
        }
        at = text.size();
    }

    // A script ends at "</script" too, except between "<!--<script" and the
    // next "</script" or "-->", where the tokenizer reads on.
    void skip_script()
    {
        enum class State { data, escaped, double_escaped } state = State::data;
        for (qsizetype i = at; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '-' && state != State::data && text.sliced(i).startsWith("-->")) {
                state = State::data;
            } else if (c != '<') {
                continue;
            } else if (state == State::data && text.sliced(i).startsWith("<!--")) {
                state = State::escaped;
                ++i; // the dashes may also end it: "<!-->"
            } else if (state == State::escaped && tag_at(i, "<script")) {
                state = State::double_escaped;
            } else if (tag_at(i, "</script")) {
                if (state != State::double_escaped) {
                    at = i + 8;
                    read_attributes();
                    return;
                }
                state = State::escaped;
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

    // Doctypes, processing instructions, other bogus comments and CDATA.
    void comment_to(QByteArrayView end)
    {
        count_node();
        const qsizetype close = text.indexOf(end, at);
        at = close < 0 ? text.size() : close + end.size();
    }

    const QByteArrayView text;
    const ParseLimits &limits;
    qsizetype at = 0;
    qsizetype markup = 0;
    qsizetype nodes = 0;
    qsizetype attributes = 0;
    qsizetype work = 0;           // open levels searched by tags that closed nothing
    qsizetype empty_end_tag = -1; // where the last "</>" ends
    bool after_empty = false;     // the start tag being read follows it
    std::string name;
    std::string key;
    std::string closing;                      // "</" and the name of the raw text element
    std::unordered_map<std::string, int> ids; // by namespace and name
    std::vector<Kind> kinds;                  // by id
    std::vector<std::vector<int>> positions;  // by id: where they are open
    std::vector<Open> stack;                  // the open elements
    std::vector<int> specials;                // positions of special elements
    std::vector<int> boundaries;              // positions of scope boundaries
    std::vector<int> list_stops;              // positions of list stops
    std::vector<int> html;                    // positions of HTML elements
    // Ids of the elements the rules look for, made once.
    struct {
        int select, template_, ruby, dd, dt, button, a, p, table, ol, ul;
        std::array<int, 6> headings;
    } fixed{};
    std::vector<Context> contexts; // open tables and templates, innermost last
    bool form_open = false;        // a later form is dropped
    int form_position = -1;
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
