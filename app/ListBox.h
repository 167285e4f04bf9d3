#pragma once
// A single-selection list that, once an entry is selected, always has one selected: a click on the
// empty space below the last entry and a Ctrl+click (or Ctrl+Space) on the selected entry leave the
// selection as it is. Selecting another entry, by mouse or keyboard, works as in any list.

#include <QListWidget>

class TListBox final : public QListWidget {
    Q_OBJECT

public:
    explicit TListBox(QWidget* Parent = nullptr);

protected:
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& Index,
                                                         const QEvent* Event = nullptr) const override;
};
