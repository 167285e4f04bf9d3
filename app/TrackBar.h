#pragma once
// A horizontal slider that answers the keyboard as a track bar does: Up and Page Up move the thumb
// towards the minimum, Down and Page Down towards the maximum. Left, Right, Home and End, the
// line size (single step) and the page size (page step) are the slider's own.

#include <QSlider>

class TTrackBar final : public QSlider {
    Q_OBJECT

public:
    explicit TTrackBar(QWidget* Parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent* Event) override;
};
