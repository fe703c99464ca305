// The download dialog's part boxes: their looks, the steps they are made in,
// and the plans worked out from what is ticked.

#include "download/parts_list.h"

#include "download/part_naming.h"
#include "ui/colors.h"
#include "ui/gaming_button.h"
#include "ui/style.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QStringBuilder>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

QString legend_sheet()
{
    return u"color: " % colors::muted_text % u"; font-size: 11px; padding: 8px 10px; background-color: " %
           colors::field % u"; border-radius: 6px; margin-bottom: 8px; border: 1px solid " % colors::border %
           u";";
}

// A button shows "&" as a shortcut mark; a link's own "&" must show as text.
QString literal_button_text(QString text)
{
    return text.replace(u'&', QStringLiteral("&&"));
}

QLabel *legend_label()
{
    auto *legend = new QLabel(
        QStringLiteral("White = Required (will be renamed) \u00B7 Yellow = Optional (keep original names)"));
    legend->setAlignment(Qt::AlignCenter);
    legend->setStyleSheet(legend_sheet());
    return legend;
}

QString links_group_title(const QStringList &links)
{
    const auto optional_count = qsizetype(std::ranges::count_if(links, link_is_optional));
    return u"Download Links (" % QString::number(links.size()) % u" found \u2014 " %
           QString::number(links.size() - optional_count) % u" required, " % QString::number(optional_count) %
           u" optional)";
}

// The check box of the part at index (from 0): ticked and white when
// required, unticked and yellow when optional.
// Made inside its parent: a style sheet set before the box is placed would be
// worked out again at every move into the dialog, for each of the boxes.
QCheckBox *part_check_box(qsizetype index, const QString &link, QWidget *parent)
{
    const QString name = link_display_name(link, u"download_part_" % QString::number(index + 1));
    const bool is_optional = link_is_optional(link);
    auto *checkbox =
        new QCheckBox(literal_button_text(u"Part " % QString::number(index + 1) % u": " % name), parent);
    checkbox->setChecked(!is_optional);
    checkbox->setProperty(PartsList::is_optional_property, is_optional);
    checkbox->setStyleSheet(is_optional ? check_box_sheet(colors::optional_part, colors::optional_part)
                                        : check_box_sheet(colors::on_accent, colors::muted_text));
    return checkbox;
}

} // namespace

PartsList::PartsList(const QStringList &links, const QString &game_name, const QString &file_host_domain,
                     Boxes *boxes, QWidget *parent)
    : QWidget(parent)
    , scroll_layout(new QVBoxLayout)
    , select_all_btn(new GamingButton(QStringLiteral("Select All"), QStringLiteral("secondary")))
    , deselect_all_btn(new GamingButton(QStringLiteral("Deselect All"), QStringLiteral("secondary")))
    , link_checkboxes(*boxes)
    , links(links)
    , game_name(game_name)
    , file_host_domain(file_host_domain)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(QMargins());
    // In place before the boxes are made, so that none of them moves again.
    auto *links_group = new QGroupBox(links_group_title(links));
    links_group->setFont(segoe_ui(11, QFont::Medium));
    layout->addWidget(links_group);
    auto *links_layout = new QVBoxLayout(links_group);
    links_layout->addWidget(legend_label());
    auto *scroll_area = new QScrollArea;
    scroll_area->setWidgetResizable(true);
    scroll_area->setMinimumHeight(200);
    // Tab goes from box to box; the area follows the focus.
    scroll_area->setFocusPolicy(Qt::NoFocus);
    links_layout->addWidget(scroll_area);
    auto *scroll_content = new QWidget;
    scroll_content->setLayout(scroll_layout);
    scroll_area->setWidget(scroll_content);
    link_checkboxes.reserve(links.size());

    auto *selection_layout = new QHBoxLayout;
    connect(select_all_btn, &QPushButton::clicked, this, &PartsList::select_all);
    selection_layout->addWidget(select_all_btn);
    connect(deselect_all_btn, &QPushButton::clicked, this, &PartsList::deselect_all);
    selection_layout->addWidget(deselect_all_btn);
    layout->addLayout(selection_layout);
}

void PartsList::start_boxes(QWidget *after)
{
    boxes_follow = after;
    add_boxes();
}

void PartsList::add_boxes(qsizetype count)
{
    auto *scroll_content = scroll_layout->parentWidget();
    const qsizetype end = std::min(links.size(), link_checkboxes.size() + count);
    // Each box shown in a visible list would lay out all the boxes before
    // it; with the layout off, the list is laid out once for the step.
    scroll_layout->setEnabled(false);
    for (qsizetype i = link_checkboxes.size(); i < end; ++i) {
        auto *checkbox = part_check_box(i, links.at(i), scroll_content);
        link_checkboxes.append({checkbox, links.at(i)});
        scroll_layout->addWidget(checkbox);
        if (scroll_content->isVisible())
            checkbox->show();
        setTabOrder(boxes_follow, checkbox);
        boxes_follow = checkbox;
    }
    scroll_layout->setEnabled(true);
    if (link_checkboxes.size() < links.size() && !more_boxes_queued) {
        more_boxes_queued = true;
        QTimer::singleShot(0, this, [this] {
            more_boxes_queued = false;
            add_boxes();
        });
    }
}

void PartsList::add_all_boxes()
{
    add_boxes(links.size());
}

void PartsList::select_all()
{
    add_all_boxes();
    for (const auto &[checkbox, link] : std::as_const(link_checkboxes))
        checkbox->setChecked(true);
}

void PartsList::deselect_all()
{
    add_all_boxes();
    for (const auto &[checkbox, link] : std::as_const(link_checkboxes))
        checkbox->setChecked(false);
}

QStringList PartsList::selected_links() const
{
    QStringList selected;
    for (const auto &[checkbox, link] : link_checkboxes) {
        if (checkbox->isChecked())
            selected.append(link);
    }
    // Boxes not made yet are ticked as they will be: select_all and
    // deselect_all make them all first.
    for (qsizetype i = link_checkboxes.size(); i < links.size(); ++i) {
        if (!link_is_optional(links.at(i)))
            selected.append(links.at(i));
    }
    return selected;
}

PartPlan PartsList::plan_ticked(const QString &folder, QList<qsizetype> *part_numbers) const
{
    QStringList selected_links;
    QList<bool> optional_flags;
    for (qsizetype index = 0; index < link_checkboxes.size(); ++index) {
        const auto &[checkbox, link] = link_checkboxes.at(index);
        if (checkbox->isChecked()) {
            selected_links.append(link);
            optional_flags.append(checkbox->property(is_optional_property).toBool());
            part_numbers->append(index + 1);
        }
    }
    return plan_parts(selected_links, optional_flags, game_name, folder, file_host_domain);
}

PartPlan PartsList::plan_all(const QString &folder, QList<bool> *ticked) const
{
    QList<bool> optional_flags;
    for (qsizetype i = 0; i < links.size(); ++i) {
        const bool made = i < link_checkboxes.size();
        optional_flags.append(made ? link_checkboxes.at(i).first->property(is_optional_property).toBool()
                                   : link_is_optional(links.at(i)));
        // Boxes not made yet are ticked as they will be.
        ticked->append(made ? link_checkboxes.at(i).first->isChecked() : !optional_flags.last());
    }
    return plan_parts(links, optional_flags, game_name, folder, file_host_domain);
}
