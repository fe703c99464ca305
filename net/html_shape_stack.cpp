// The pre-scan's open elements: ids made once per namespace and name, the
// stack with the positions of its special elements, scope boundaries and
// list stops kept beside it, and the counts held against the page's bounds.

#include "net/html_shape.h"

#include "base/error.h"

namespace net::prescan {

Shape::Shape(QByteArrayView text, const ParseLimits &limits)
    : text(text)
    , limits(limits)
{
    fixed = {id_of(Space::html, "select"), id_of(Space::html, "template"), id_of(Space::html, "ruby"),
             id_of(Space::html, "dd"),     id_of(Space::html, "dt"),       id_of(Space::html, "button"),
             id_of(Space::html, "a"),      id_of(Space::html, "p"),        id_of(Space::html, "table"),
             id_of(Space::html, "ol"),     id_of(Space::html, "ul"),       {}};
    for (int level = 0; level < 6; ++level)
        fixed.headings[size_t(level)] = id_of(Space::html, std::string{'h', char('1' + level)});
}

void Shape::count_node()
{
    if (++nodes > limits.elements)
        throw Error(u"the page has too many elements (more than " % QString::number(limits.elements) % u')');
}

// The parser searched that many open elements and closed nothing.
void Shape::count_search(qsizetype levels)
{
    work += levels;
    if (work > limits.search_work)
        throw Error(u"the page has too many misplaced tags for its nesting (more than " %
                    QString::number(limits.search_work) % u" levels searched)");
}

// The key of an element in `ids`: its namespace and name.
void Shape::make_key(Space space, const std::string &tag)
{
    key.assign(1, char('0' + int(space)));
    if (space != Space::html || parser_knows(tag))
        key += tag;
}

// An element started right after "</>" is, for the parser, named so
// that no end tag matches it in foreign content.
int Shape::id_of(Space space, const std::string &tag, bool unmatched)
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
int Shape::known(Space space, const std::string &tag)
{
    make_key(space, tag);
    const auto found = ids.find(key);
    return found == ids.end() ? -1 : found->second;
}

const Kind *Shape::top_kind() const
{
    for (auto open = stack.rbegin(); open != stack.rend(); ++open) {
        if (open->id >= 0)
            return &kinds[size_t(open->id)];
    }
    return nullptr;
}

bool Shape::top_is(Space space, std::string_view tag) const
{
    const Kind *kind = top_kind();
    return kind != nullptr && kind->space == space && kind->name == tag;
}

bool Shape::top_is_foreign() const
{
    const Kind *kind = top_kind();
    return kind != nullptr && kind->space != Space::html;
}

void Shape::push(int id, bool html_point)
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
        throw Error(u"the page nests its elements too deeply (more than " % QString::number(limits.nesting) %
                    u" levels)");
}

void Shape::pop()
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

void Shape::close_through(int position)
{
    while (int(stack.size()) > position)
        pop();
}

void Shape::pop_while_top_is(std::initializer_list<std::string_view> tags)
{
    const Kind *kind = top_kind();
    while (kind != nullptr && kind->space == Space::html && is_one_of(kind->name, tags)) {
        pop();
        kind = top_kind();
    }
}

// Select content holds only options; everything else is dropped. A
// template inside it holds ordinary content again.
bool Shape::in_select()
{
    const int select = position_of(fixed.select);
    return select >= 0 && select > position_of(fixed.template_);
}

bool Shape::select_in_table()
{
    const int table = position_of(fixed.table);
    return table >= 0 && table < position_of(fixed.select);
}

} // namespace net::prescan
