#pragma once

// What the tokenizer and the tree builder make of a tag name, as the page's
// pre-scan needs it: the groups of names the parsing rules treat alike, and
// the Kind that sums them up for one element.

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

namespace net::prescan {

inline bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

inline bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

inline bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_void(std::string_view name);

// Their end tag may be left out: a repeated one closes the previous one, or
// the parser ignores them outside their table.
bool is_unnested(std::string_view name);

// Text up to the matching end tag, without markup (plaintext runs to the end
// of the page; stopping at its end tag only counts more markup).
bool is_raw_text(std::string_view name);

// The tags the parser knows. It takes every other name for one and the same
// unknown tag, so that any unknown end tag closes any unknown element.
bool parser_knows(std::string_view name);

// Start tags that first close a paragraph (a table only in standards mode,
// which the model leaves open).
bool closes_paragraph(std::string_view name);

// Start tags of a table's parts.
bool is_table_part(std::string_view name);

bool is_heading(std::string_view name);

bool is_formatting(std::string_view name);

// End tags that close only an element in scope, past special elements.
bool closes_in_scope(std::string_view name);

// Start tags that end svg or math content and are read as HTML.
bool breaks_out_of_foreign(std::string_view name);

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

Kind kind_of(Space space, const std::string &name);

} // namespace net::prescan
