// What the pre-scan's start and end tags open and close, by the tree
// builder's rules: foreign content, select content, forms, paragraphs, list
// items, ruby text, headings, buttons, links and the end tags that search
// their scope. Table parts follow their own rules in html_shape_tables.cpp.

#include "net/html_shape.h"

#include <algorithm>

namespace net::prescan {

// True when the start tag is read by the foreign rules.
bool Shape::foreign_start() const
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

void Shape::start_tag()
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

void Shape::html_start(const Attributes &seen)
{
    if (in_select()) {
        select_start(seen);
        return;
    }
    const int id = id_of(Space::html, name);
    const Kind::Tag tag = kinds[size_t(id)].tag;
    if (!table_rules_start())
        return;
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
    if (close_implied(tag))
        push(id);
}

// Closes what an HTML start tag ends without its end tag; false when the
// element is dropped instead of opened (a form inside a form).
bool Shape::close_implied(const Kind::Tag &tag)
{
    if (name == "option" || name == "optgroup") {
        if (top_is(Space::html, "option"))
            pop();
    } else if (name == "rb" || name == "rtc" || name == "rp" || name == "rt") {
        close_ruby_text();
    } else if (name == "li" || name == "dd" || name == "dt") {
        close_list_item();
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
            return false;
        form_open = true;
        form_position = int(stack.size());
    }
    return true;
}

void Shape::close_ruby_text()
{
    if (!in_scope(position_of(fixed.ruby)))
        return;
    if (name == "rb" || name == "rtc")
        pop_while_top_is({"option", "optgroup", "rb", "rp", "rt", "rtc"});
    else
        pop_while_top_is({"option", "optgroup", "rb", "rp", "rt"});
}

void Shape::close_list_item()
{
    int item = position_of(known(Space::html, name));
    if (name != "li")
        item = std::max(position_of(fixed.dd), position_of(fixed.dt));
    if (item >= 0 && item >= top_of(list_stops))
        close_through(item);
    else
        count_search(qsizetype(stack.size()) - std::max(top_of(list_stops), 0));
}

void Shape::select_start(const Attributes &seen)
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

// False when no paragraph was open to close.
bool Shape::close_paragraph()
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

void Shape::end_tag()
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

void Shape::html_end()
{
    const int id = known(Space::html, name);
    if (in_select()) {
        select_end();
        return;
    }
    if (name == "form") {
        form_end(id);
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
    scoped_end(id);
}

void Shape::select_end()
{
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
}

void Shape::form_end(int id)
{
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
}

// An end tag that closes the element of its name if it is in scope, each
// kind of tag with its own idea of scope.
void Shape::scoped_end(int id)
{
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

} // namespace net::prescan
