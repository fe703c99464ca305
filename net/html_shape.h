#pragma once

// The linear pass that measures a page before the parser sees it: a model of
// the tokenizer and of what the tree builder keeps open, enough to refuse a
// page whose nesting or misplaced tags would make the parse blow up.

#include "net/html.h"
#include "net/html_shape_names.h"

#include <QByteArrayView>

#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace net::prescan {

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
class Shape {
public:
    Shape(QByteArrayView text, const ParseLimits &limits);

    // Throws Error when the page is beyond a bound.
    void check();

    static void check_abort(const ParseLimits &limits);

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

    // Reading the text (html_shape_reading.cpp).
    char peek(qsizetype offset) const { return at + offset < text.size() ? text[at + offset] : '\0'; }
    void read_name();
    bool lower_equals(qsizetype from, qsizetype to, std::string_view word) const;
    Attributes read_attributes();
    void count_attribute(qsizetype in_element);
    void read_attribute(Attributes &seen);
    bool tag_at(qsizetype from, std::string_view tag) const;
    void skip_raw_text();
    void skip_script();
    void comment();
    void comment_to(QByteArrayView end);

    // The open elements (html_shape_stack.cpp).
    void count_node();
    void count_search(qsizetype levels);
    void make_key(Space space, const std::string &tag);
    int id_of(Space space, const std::string &tag, bool unmatched = false);
    int known(Space space, const std::string &tag);
    static int top_of(const std::vector<int> &list) { return list.empty() ? -1 : list.back(); }
    // Stack position of the topmost open element with that id, or -1.
    int position_of(int id) const { return id < 0 ? -1 : top_of(positions[size_t(id)]); }
    const Kind *top_kind() const;
    bool top_is(Space space, std::string_view tag) const;
    bool top_is_foreign() const;
    // Whether the element at that position is in scope for an end tag.
    bool in_scope(int position) const { return position >= 0 && position >= top_of(boundaries); }
    void push(int id, bool html_point = false);
    void pop();
    void close_through(int position);
    void pop_while_top_is(std::initializer_list<std::string_view> tags);
    bool in_select();
    bool select_in_table();
    void close_select() { close_through(position_of(fixed.select)); }

    // What start and end tags open and close (html_shape_rules.cpp).
    bool foreign_start() const;
    void start_tag();
    void html_start(const Attributes &seen);
    bool close_implied(const Kind::Tag &tag);
    void close_ruby_text();
    void close_list_item();
    void select_start(const Attributes &seen);
    bool close_paragraph();
    void end_tag();
    void html_end();
    void select_end();
    void form_end(int id);
    void scoped_end(int id);

    // Tables and templates (html_shape_tables.cpp).
    bool table_rules_start();
    void decide_template();
    static Mode mode_of(const Context &context);
    void table_part_start();
    std::optional<Mode> table_part_step(Context &context, Mode mode);
    void open_table_part(Context &context);
    void table_part_end();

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

} // namespace net::prescan
