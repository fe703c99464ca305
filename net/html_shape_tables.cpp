// The pre-scan's rules for tables and templates: how a template's first tag
// decides what it holds, and which parts (sections, rows, cells, captions,
// column groups) a table part opens and closes.

#include "net/html_shape.h"

namespace net::prescan {

// What a start tag does to the table or template it is read in; false when
// the parser drops the tag there.
bool Shape::table_rules_start()
{
    decide_template();
    // A template of columns holds col elements only: the parser drops
    // every other tag, also those that would start raw text.
    if (!contexts.empty() && contexts.back().base == Mode::column_group && name != "template")
        return false;
    if (is_table_part(name)) {
        table_part_start();
    } else if (name == "table" && !contexts.empty() && contexts.back().base == Mode::table &&
               mode_of(contexts.back()) != Mode::cell && mode_of(contexts.back()) != Mode::caption) {
        // A table started outside a cell or caption ends the open one.
        close_through(contexts.back().position);
    }
    return true;
}

// A template's first start tag sets how it reads its content: as a
// table, its body, a row, column groups, or as a body.
void Shape::decide_template()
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
Shape::Mode Shape::mode_of(const Context &context)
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
void Shape::table_part_start()
{
    if (contexts.empty())
        return;
    Context &context = contexts.back();
    std::optional<Mode> mode = mode_of(context);
    while (mode)
        mode = table_part_step(context, *mode);
}

// The part being started, read in `mode`: it opens there, or the innermost
// open part closes and the mode it leaves is returned to read it again;
// nullopt once it has opened or been dropped.
std::optional<Shape::Mode> Shape::table_part_step(Context &context, Mode mode)
{
    const bool cell = name == "td" || name == "th";
    switch (mode) {
    case Mode::table:
        open_table_part(context);
        return std::nullopt;
    case Mode::table_body:
        if (name == "tr" || cell) {
            close_through(context.position + 1);
            context.row = true;
            context.cell = cell ? name[1] : 0;
            return std::nullopt;
        }
        if (context.section == 0)
            return std::nullopt;
        close_through(context.position + 1);
        context.section = 0;
        return Mode::table;
    case Mode::row:
        if (cell) {
            close_through(context.position + 1);
            context.cell = name[1];
            return std::nullopt;
        }
        if (!context.row)
            return std::nullopt;
        close_through(context.position + 1);
        context.row = false;
        return Mode::table_body;
    case Mode::cell:
        close_through(context.position + 1);
        context.cell = 0;
        return Mode::row;
    case Mode::caption:
        close_through(context.position + 1);
        context.caption = false;
        return Mode::table;
    case Mode::column_group:
        if (!context.colgroup)
            return std::nullopt;
        close_through(context.position + 1);
        context.colgroup = false;
        return Mode::table;
    default:
        return std::nullopt;
    }
}

// Read in the table itself, a part replaces every open one; a row or cell
// without its section opens a body first.
void Shape::open_table_part(Context &context)
{
    const bool cell = name == "td" || name == "th";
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
}

// End tags of table parts close the part with all it holds, or nothing.
void Shape::table_part_end()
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

} // namespace net::prescan
