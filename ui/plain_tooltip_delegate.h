#pragma once

#include <QStyledItemDelegate>

// Item delegate whose tooltips show their text as plain text: Qt would
// otherwise render a tooltip that looks like markup as rich text.
class PlainToolTipDelegate final : public QStyledItemDelegate {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PlainToolTipDelegate)

public:
    explicit PlainToolTipDelegate(QObject *parent = nullptr);

    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;
};
