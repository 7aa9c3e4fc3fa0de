// SocialProfilePhotoImage: a social profile photo (bytes already received and
// checked) decoded off the GUI thread and drawn whole, fitted and centred.
// Every new byte buffer starts a new load under a new generation; a decoding
// that finishes after the buffer changed or the item went is dropped. It
// can report where the photo lies on the screen once per shown photo, after
// the frame that shows it, for a view that opens from it.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace ulvox {

class SocialProfilePhotoImage : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QByteArray photo READ photo WRITE setPhoto NOTIFY photoChanged)
    Q_PROPERTY(Status status READ status NOTIFY statusChanged)
    // Set by a view that wants the photo's place once it is shown.
    Q_PROPERTY(bool reportsPresented READ reportsPresented WRITE setReportsPresented NOTIFY reportsPresentedChanged)
    Q_PROPERTY(QString label READ label CONSTANT)
    Q_PROPERTY(QString failureText READ failureText CONSTANT)
public:
    enum Status { Loading, Failed, Ready };
    Q_ENUM(Status)

    explicit SocialProfilePhotoImage(QQuickItem* parent = nullptr);
    ~SocialProfilePhotoImage() override;

    QByteArray photo() const { return m_photo; }
    // Always a new load: buffers count as new even with the same content.
    void setPhoto(const QByteArray& photo);
    Status status() const { return m_status; }
    bool reportsPresented() const { return m_reportsPresented; }
    void setReportsPresented(bool reports);
    // "Photo" and "Unable to open this file." in the application's language.
    QString label() const;
    QString failureText() const;
    QSize imageSize() const { return m_image.size(); }
    int generation() const { return m_generation; }

    // The rectangle the shown photo covers, in screen coordinates, while
    // the photo of `generation` is still the one drawn and has a size; else
    // null.
    Q_INVOKABLE QVariant presentedRect(int generation) const;

    void paint(QPainter* painter) override;

Q_SIGNALS:
    void photoChanged();
    void statusChanged();
    void reportsPresentedChanged();
    // Once per shown photo, after the frame that shows it.
    void presented(int generation);

protected:
    void componentComplete() override;

private:
    void load();
    void maybeReport();
    QRectF drawnRect() const;

    QByteArray m_photo;
    QImage m_image;
    Status m_status = Loading;
    bool m_reportsPresented = false;
    int m_generation = 0;
    int m_reported = -1;
    bool m_complete = false;
};

}  // namespace ulvox
