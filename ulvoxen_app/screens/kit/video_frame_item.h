// VideoFrameItem: one decoded video picture on screen, shown whole inside
// the item (letterboxed, centred) and never mirrored. Whoever receives the
// frames sets the latest as `frame`; an empty frame paints nothing.
#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace ulvox {

class VideoFrameItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_NAMED_ELEMENT(VideoFrame)
    Q_PROPERTY(QImage frame READ frame WRITE setFrame NOTIFY frameChanged)
    // 0, 90, 180 or 270: the picture is turned by so many degrees.
    Q_PROPERTY(int frameRotation READ frameRotation WRITE setFrameRotation NOTIFY frameChanged)
    Q_PROPERTY(bool hasFrame READ hasFrame NOTIFY frameChanged)
public:
    explicit VideoFrameItem(QQuickItem* parent = nullptr);

    QImage frame() const { return m_frame; }
    void setFrame(const QImage& frame);
    int frameRotation() const { return m_rotation; }
    void setFrameRotation(int degrees);
    bool hasFrame() const { return !m_frame.isNull(); }
    // Where the picture lands inside a box of that size.
    static QRectF fitted(QSizeF picture, QSizeF box);

    void paint(QPainter* painter) override;

Q_SIGNALS:
    void frameChanged();

private:
    QImage m_frame;
    int m_rotation = 0;
};

}  // namespace ulvox
