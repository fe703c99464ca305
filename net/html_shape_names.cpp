// The groups of tag names the parsing rules treat alike, and the Kind of an
// element made from them once per name, so the pre-scan's rules look up flags
// instead of comparing names.

#include "net/html_shape_names.h"

#include <iterator>
#include <unordered_set>

namespace net::prescan {
namespace {

// Only parser_knows reads this table. The comparison is exact, so entries must be lower case, as
// read_name makes the names: svg's foreignObject is listed as "foreignobject".
constexpr std::string_view known_tags[] = {
    // Document, metadata and sections
    "html", "head", "title", "base", "link", "meta", "style", "script", "noscript", "template", "body",
    "article", "section", "nav", "aside", "h1", "h2", "h3", "h4", "h5", "h6", "hgroup", "header", "footer",
    "address",
    // Grouping
    "p", "hr", "pre", "blockquote", "ol", "ul", "li", "dl", "dt", "dd", "figure", "figcaption", "main", "div",
    // Text
    "a", "em", "strong", "small", "s", "cite", "q", "dfn", "abbr", "data", "time", "code", "var", "samp",
    "kbd", "sub", "sup", "i", "b", "u", "mark", "ruby", "rt", "rp", "bdi", "bdo", "span", "br", "wbr",
    // Edits and embedded content
    "ins", "del", "image", "img", "iframe", "embed", "object", "param", "video", "audio", "source", "track",
    "canvas", "map", "area",
    // MathML and SVG
    "math", "mi", "mo", "mn", "ms", "mtext", "mglyph", "malignmark", "annotation-xml", "svg", "foreignobject",
    "desc",
    // Tables
    "table", "caption", "colgroup", "col", "tbody", "thead", "tfoot", "tr", "td", "th",
    // Forms and interactive elements
    "form", "fieldset", "legend", "label", "input", "button", "select", "datalist", "optgroup", "option",
    "textarea", "keygen", "output", "progress", "meter", "details", "summary", "menu", "menuitem",
    // Obsolete
    "applet", "acronym", "bgsound", "dir", "frame", "frameset", "noframes", "isindex", "listing", "xmp",
    "nextid", "noembed", "plaintext", "rb", "strike", "basefont", "big", "blink", "center", "font", "marquee",
    "multicol", "nobr", "spacer", "tt", "rtc"};

} // namespace

// As HTML tags these set opens_nothing, so html_start returns before it pushes a level for them.
bool is_void(std::string_view name)
{
    return is_one_of(name, {"area",  "base", "basefont", "bgsound", "br",    "col",     "embed",
                            "frame", "hr",   "image",    "img",     "input", "isindex", "keygen",
                            "link",  "meta", "param",    "source",  "track", "wbr",     "menuitem"});
}

// html_start runs the table rules before it looks at opens_nothing, so a td or tr can still change
// an open table.
bool is_unnested(std::string_view name)
{
    return is_one_of(name, {"html", "head", "body", "tr", "td", "th", "thead", "tbody", "tfoot", "colgroup",
                            "caption", "frameset"});
}

// For HTML tags html_start skips the content and pushes no level. The text of a noscript is read
// as markup, because it is not in this group.
bool is_raw_text(std::string_view name)
{
    return is_one_of(
        name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "plaintext"});
}

bool parser_knows(std::string_view name)
{
    // Built on the first call and kept. The set holds views, which stay valid because they point
    // at string literals.
    static const std::unordered_set<std::string_view> known(std::begin(known_tags), std::end(known_tags));
    return known.contains(name);
}

// Some of these open no level, such as hr and xmp. They still end a paragraph because html_start
// calls close_paragraph before it returns for void and raw text tags.
bool closes_paragraph(std::string_view name)
{
    return is_one_of(name, {"address",   "article", "aside",    "blockquote", "center", "details", "dir",
                            "div",       "dl",      "fieldset", "figcaption", "figure", "footer",  "header",
                            "hgroup",    "main",    "menu",     "nav",        "ol",     "p",       "section",
                            "summary",   "ul",      "h1",       "h2",         "h3",     "h4",      "h5",
                            "h6",        "pre",     "listing",  "form",       "li",     "dd",      "dt",
                            "plaintext", "xmp",     "hr",       "isindex"});
}

// Includes col, which is_unnested leaves out because it is already void. The table tag itself is
// not a part.
bool is_table_part(std::string_view name)
{
    return is_one_of(name, {"caption", "col", "colgroup", "tbody", "tfoot", "thead", "tr", "td", "th"});
}

// Headings close one another whatever their level: scoped_end takes the topmost of all six, so
// "</h3>" ends an open h1.
bool is_heading(std::string_view name)
{
    return is_one_of(name, {"h1", "h2", "h3", "h4", "h5", "h6"});
}

// None of these may also be special: scoped_end closes one only when the topmost special element
// lies below it. With b at 0 and div at 1, "</b>" closes nothing.
bool is_formatting(std::string_view name)
{
    return is_one_of(name, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike",
                            "strong", "tt", "u"});
}

// With div at 0 and ul at 1, "</div>" closes both, since ul is special but no boundary. With a
// table at 1 the div is out of scope and stays open.
bool closes_in_scope(std::string_view name)
{
    return is_one_of(name, {"address", "article", "aside",   "blockquote", "button",   "center",
                            "details", "dir",     "div",     "dl",         "fieldset", "figcaption",
                            "figure",  "footer",  "header",  "hgroup",     "listing",  "main",
                            "menu",    "nav",     "ol",      "pre",        "section",  "summary",
                            "ul",      "applet",  "marquee", "object",     "table",    "template"});
}

// font is missing because it depends on the attributes: start_tag lets it break out only with
// color, face or size.
bool breaks_out_of_foreign(std::string_view name)
{
    return is_one_of(name,
                     {"b",      "big",  "blockquote", "body",  "br",   "center", "code",    "dd",   "div",
                      "dl",     "dt",   "em",         "embed", "h1",   "h2",     "h3",      "h4",   "h5",
                      "h6",     "head", "hr",         "i",     "img",  "li",     "listing", "menu", "meta",
                      "nobr",   "ol",   "p",          "pre",   "ruby", "s",      "small",   "span", "strong",
                      "strike", "sub",  "sup",        "table", "tt",   "u",      "ul",      "var"});
}

Kind kind_of(Space space, const std::string &name)
{
    Kind kind;
    kind.space = space;
    kind.name = name;
    if (space == Space::svg) {
        // An svg title holds HTML that is read as markup, unlike the HTML title, which is raw
        // text.
        kind.html_point = is_one_of(name, {"foreignobject", "desc", "title"});
        kind.special = kind.boundary = kind.html_point;
    } else if (space == Space::math) {
        kind.text_point = is_one_of(name, {"mi", "mo", "mn", "ms", "mtext"});
        // annotation-xml bounds scope but gets no html_point here, since that depends on the
        // encoding attribute of each element; start_tag stores it in the stack entry instead.
        kind.special = kind.boundary = kind.text_point || name == "annotation-xml";
    } else {
        kind.boundary = is_one_of(
            name, {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template"});
        // Every boundary is also special, so an end tag stopped by special elements never reaches
        // past a scope boundary either.
        kind.special =
            kind.boundary || is_void(name) || is_unnested(name) || is_raw_text(name) || is_heading(name) ||
            closes_in_scope(name) ||
            is_one_of(name, {"dd", "dt", "form", "frame", "isindex", "li", "noscript", "p", "select"});
    }
    // A new li looks through address, div and p for the one to close. With li at 0 and div at 1
    // the old li is closed; with ul at 1 it stays open and the new one nests.
    kind.list_stop = kind.special && name != "address" && name != "div" && name != "p";
    // Foreign elements keep all these flags false, so an svg "a" or "title" is not taken for a
    // link or raw text.
    if (space == Space::html) {
        // The values are matched by position to the members of Kind::Tag. All are bool, so a
        // changed order would still compile and mix up the rules.
        kind.tag = {closes_paragraph(name), is_void(name) || is_unnested(name),
                    is_raw_text(name),      is_heading(name),
                    is_formatting(name),    closes_in_scope(name)};
    }
    return kind;
}

} // namespace net::prescan
