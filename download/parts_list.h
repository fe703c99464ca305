#pragma once

#include "download/part_plan.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QWidget>

class GamingButton;
class QCheckBox;
class QVBoxLayout;

// The parts of one game as check boxes, required ones ticked, with Select
// All and Deselect All. A long list is made in steps so the GUI thread never
// stalls; boxes not made yet count as ticked the way they will be made.
class PartsList final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PartsList)

public:
    using Boxes = QList<QPair<QCheckBox *, QString>>;

    // boxes gets one box per link, in order, as they are made; it must
    // outlive the list. Made inside parent, already in its window: a widget
    // placed in a group box outside the window's style sheet would keep the
    // box's font.
    PartsList(const QStringList &links, const QString &game_name, const QString &file_host_domain,
              Boxes *boxes, QWidget *parent);

    // Makes the first step of boxes, the first following after in the tab
    // order and each the one before. Call once the list is in its window.
    void start_boxes(QWidget *after);
    // Makes every box still missing at once.
    void add_all_boxes();
    void select_all();
    void deselect_all();
    QStringList selected_links() const;
    // The ticked parts, each with its optional mark, in page order, saved
    // into folder. part_numbers gets each part's number as its box shows it.
    PartPlan plan_ticked(const QString &folder, QList<qsizetype> *part_numbers) const;
    // Every part, ticked or not; ticked gets one flag per part.
    PartPlan plan_all(const QString &folder, QList<bool> *ticked) const;

    // The name of the check box property that marks an optional part.
    static constexpr const char *is_optional_property = "is_optional";

    QVBoxLayout *const scroll_layout;
    GamingButton *const select_all_btn;
    GamingButton *const deselect_all_btn;

private:
    // Makes up to count more boxes, in order. While some are left, the next
    // step follows on a later turn of the event loop, so that a long list
    // never holds the GUI thread for more than a frame or so.
    void add_boxes(qsizetype count = boxes_per_step);
    static constexpr qsizetype boxes_per_step = 50;

    Boxes &link_checkboxes;
    const QStringList links;
    const QString game_name;
    // Handed to the part naming.
    const QString file_host_domain;
    // The widget the next box follows in the tab order.
    QWidget *boxes_follow = nullptr;
    bool more_boxes_queued = false;
};
