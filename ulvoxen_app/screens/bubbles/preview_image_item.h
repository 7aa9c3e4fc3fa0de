// PreviewImageItem: paints an already decoded preview, cropped to cover its
// box (or fitted inside it) with rounded corners. The bubble decodes off
// the event loop and hands the image over; the item never reads a file.
#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace ulvox {

class PreviewImageItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariant image READ image WRITE setImage NOTIFY imageChanged)
    Q_PROPERTY(bool cover READ cover WRITE setCover NOTIFY imageChanged)
    Q_PROPERTY(double radius READ radius WRITE setRadius NOTIFY imageChanged)
public:
    explicit PreviewImageItem(QQuickItem* parent = nullptr);

    QVariant image() const { return m_image.isNull() ? QVariant() : QVariant(m_image); }
    void setImage(const QVariant& image);
    bool cover() const { return m_cover; }
    void setCover(bool cover);
    double radius() const { return m_radius; }
    void setRadius(double radius);
    void paint(QPainter* painter) override;

Q_SIGNALS:
    void imageChanged();

private:
    QImage m_image;
    bool m_cover = true;
    double m_radius = 0;
};

}  // namespace ulvox
