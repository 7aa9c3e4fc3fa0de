/*
 * Draws a ready QImage centred in the item's box, scaled evenly to cover it or to fit inside it.
 * Each setter stores its value, emits the one shared signal and asks for a repaint, and paint()
 * works out the geometry afresh from those values.
 */
#include "ulvoxen_app/screens/bubbles/preview_image_item.h"

#include <QPainter>
#include <QPainterPath>

namespace ulvox {

PreviewImageItem::PreviewImageItem(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void PreviewImageItem::setImage(const QVariant& image) {
    m_image = image.value<QImage>();
    Q_EMIT imageChanged();
    update();
}

void PreviewImageItem::setCover(bool cover) {
    if (m_cover == cover) return;
    m_cover = cover;
    Q_EMIT imageChanged();
    update();
}

void PreviewImageItem::setRadius(double radius) {
    if (m_radius == radius) return;
    m_radius = radius;
    Q_EMIT imageChanged();
    update();
}

void PreviewImageItem::paint(QPainter* painter) {
    if (m_image.isNull() || width() <= 0 || height() <= 0) return;
    const QRectF box(0, 0, width(), height());
    const QSizeF size = m_image.size();
    // For a 100x100 image in a 200x100 box, cover takes scale 2 and starts at y -50; fitting takes
    // scale 1 and starts at x 50.
    const double scale = m_cover ? std::max(box.width() / size.width(), box.height() / size.height())
                                 : std::min(box.width() / size.width(), box.height() / size.height());
    const QSizeF drawn = size * scale;
    const QRectF target((box.width() - drawn.width()) / 2, (box.height() - drawn.height()) / 2, drawn.width(),
                        drawn.height());
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    if (m_radius > 0) {
        QPainterPath clip;
        // A fitted picture is rounded at its own edges, not at the box's.
        clip.addRoundedRect(m_cover ? box : target, m_radius, m_radius);
        painter->setClipPath(clip);
    }
    painter->drawImage(target, m_image);
}

}  // namespace ulvox
