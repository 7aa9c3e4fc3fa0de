/*
 * Turns a text into a QR symbol when the text is set, and paints the kept symbol on each repaint,
 * so painting never encodes.
 */
#include "ulvoxen_app/screens/kit/portable_qr_view.h"

#include <QPainter>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/utils/qr/portable_qr.h"

namespace ulvox {

PortableQrPainter::PortableQrPainter(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(false);
    setFillColor(Qt::white);
}

PortableQrPainter::~PortableQrPainter() = default;

void PortableQrPainter::setText(const QString& text) {
    if (text == m_text) return;
    m_text = text;
    try {
        // A FormatError leaves no symbol, which makes valid() false; textChanged follows in both
        // cases because it also announces valid.
        m_qr = std::make_shared<const PortableQr>(text.toStdString());
    } catch (const FormatError&) {
        m_qr.reset();
    }
    Q_EMIT textChanged();
    update();
}

void PortableQrPainter::paint(QPainter* painter) {
    painter->fillRect(QRectF(0, 0, width(), height()), Qt::white);
    if (!m_qr) return;
    painter->setRenderHint(QPainter::Antialiasing, false);
    const int n = m_qr->side();
    // An item of 290 by 320 with a side of 29 gets cells of 10, leaving 30 white at the bottom.
    const qreal cell = std::min(width(), height()) / n;
    for (int row = 0; row < n; ++row) {
        for (int column = 0; column < n; ++column) {
            if (m_qr->isDark(row, column)) painter->fillRect(QRectF(column * cell, row * cell, cell, cell), Qt::black);
        }
    }
}

}  // namespace ulvox
