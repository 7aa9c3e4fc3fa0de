// PortableQrPainter: a PortableQr painted module by module, black on white
// whatever the theme, the cell side being the shorter side of the item
// divided by the symbol's side with its quiet zone, from the top left
// corner. PortableQrView.qml centres it as a square of at most 320.
#pragma once

#include <memory>

#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace ulvox {

class PortableQr;

class PortableQrPainter : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    // The text of the code; one that cannot be a code paints white only.
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(bool valid READ valid NOTIFY textChanged)
public:
    explicit PortableQrPainter(QQuickItem* parent = nullptr);
    ~PortableQrPainter() override;

    QString text() const { return m_text; }
    void setText(const QString& text);
    bool valid() const { return m_qr != nullptr; }
    // The code painted; null while the text is none.
    const PortableQr* qr() const { return m_qr.get(); }

    void paint(QPainter* painter) override;

Q_SIGNALS:
    void textChanged();

private:
    QString m_text;
    // Repainted only when another code is made.
    std::shared_ptr<const PortableQr> m_qr;
};

}  // namespace ulvox
