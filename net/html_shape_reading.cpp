// How the pre-scan reads the page's text: tags, attributes, raw text,
// scripts and comments, by the tokenizer's rules, each in one pass forward.
// What a tag opens or closes is decided in html_shape_rules.cpp.

#include "net/html_shape.h"

#include "base/error.h"

namespace net::prescan {

void Shape::check()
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

void Shape::check_abort(const ParseLimits &limits)
{
    if (limits.abort && limits.abort->load(std::memory_order_relaxed))
        throw Error(QStringLiteral("reading the page was aborted"));
}

// Reads a tag name, lower-cased, and leaves `at` behind it.
void Shape::read_name()
{
    name.clear();
    while (at < text.size() && !is_space(text[at]) && text[at] != '/' && text[at] != '>')
        name.push_back(lower(text[at++]));
}

bool Shape::lower_equals(qsizetype from, qsizetype to, std::string_view word) const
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
Shape::Attributes Shape::read_attributes()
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
        count_attribute(++count);
        read_attribute(seen);
    }
    return seen;
}

// The attribute just met is the element's `in_element`th.
void Shape::count_attribute(qsizetype in_element)
{
    if (in_element > max_element_attributes)
        throw Error(u"the page has an element with more than " % QString::number(max_element_attributes) %
                    u" attributes");
    if (++attributes > max_attributes)
        throw Error(u"the page has too many attributes (more than " % QString::number(max_attributes) % u')');
}

// One attribute, its name and any value; notes those the rules look at.
void Shape::read_attribute(Attributes &seen)
{
    // The name; a leading '=' belongs to it.
    const qsizetype name_start = at++;
    while (at < text.size() && !is_space(text[at]) && text[at] != '/' && text[at] != '>' && text[at] != '=')
        ++at;
    const qsizetype name_end = at;
    if (lower_equals(name_start, name_end, "color") || lower_equals(name_start, name_end, "face") ||
        lower_equals(name_start, name_end, "size"))
        seen.font_style = true;
    while (at < text.size() && is_space(text[at]))
        ++at;
    if (peek(0) != '=')
        return;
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

// Whether `tag` ("<name" or "</name", in any case) starts at `from` and
// ends as a tag name does.
bool Shape::tag_at(qsizetype from, std::string_view tag) const
{
    const qsizetype end = from + qsizetype(tag.size());
    if (end >= text.size() || !lower_equals(from, end, tag))
        return false;
    return is_space(text[end]) || text[end] == '/' || text[end] == '>';
}

// Up to the end tag of the element named `name`, or to the end of the
// page (always for plaintext). Only the whole name ends it: the text of
// a textarea goes on past "</textareas>".
void Shape::skip_raw_text()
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
void Shape::skip_script()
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
void Shape::comment()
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
void Shape::comment_to(QByteArrayView end)
{
    count_node();
    const qsizetype close = text.indexOf(end, at);
    at = close < 0 ? text.size() : close + end.size();
}

} // namespace net::prescan
