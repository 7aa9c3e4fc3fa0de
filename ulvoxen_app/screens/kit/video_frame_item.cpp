/*
 * Paints the latest image scaled to fit the item, centred and turned in quarter steps. The setters
 * store the new state, emit one shared change signal and ask for a repaint, and painting works out
 * the target from the item's current size.
 */
#include "ulvoxen_app/screens/kit/video_frame_item.h"

#include <algorithm>

#include <QPainter>

namespace ulvox {

VideoFrameItem::VideoFrameItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    // Video frames are photographs: a smooth scale, no antialiased edges.
    setAntialiasing(false);
    setFillColor(Qt::black);
}

void VideoFrameItem::setFrame(const QImage& frame) {
    if (frame.isNull() && m_frame.isNull()) return;
    m_frame = frame;
    Q_EMIT frameChanged();
    update();
}

void VideoFrameItem::setFrameRotation(int degrees) {
    // The double remainder brings negative angles into 0 to 359, then the next line rounds down to
    // a quarter turn: -90 gives 270, 135 gives 90.
    const int normal = ((degrees % 360) + 360) % 360;
    const int turned = normal - normal % 90;
    if (turned == m_rotation) return;
    m_rotation = turned;
    Q_EMIT frameChanged();
    update();
}

QRectF VideoFrameItem::fitted(QSizeF picture, QSizeF box) {
    if (picture.width() <= 0 || picture.height() <= 0 || box.width() <= 0 || box.height() <= 0) return {};
    const qreal scale = std::min(box.width() / picture.width(), box.height() / picture.height());
    const QSizeF shown = picture * scale;
    return {(box.width() - shown.width()) / 2, (box.height() - shown.height()) / 2, shown.width(), shown.height()};
}

void VideoFrameItem::paint(QPainter* painter) {
    if (m_frame.isNull()) return;
    const bool sideways = m_rotation == 90 || m_rotation == 270;
    const QSizeF picture = sideways ? QSizeF(m_frame.height(), m_frame.width()) : QSizeF(m_frame.size());
    const QRectF target = fitted(picture, size());
    if (target.isEmpty()) return;
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->save();
    painter->translate(target.center());
    painter->rotate(m_rotation);
    // The painter is already turned, so the rectangle uses the frame's own axes: 640x480 turned by
    // 90 fills a 300x400 box and is drawn as 400x300.
    const QSizeF drawn = sideways ? target.size().transposed() : target.size();
    painter->drawImage(QRectF(-drawn.width() / 2, -drawn.height() / 2, drawn.width(), drawn.height()), m_frame);
    painter->restore();
}

}  // namespace ulvox
