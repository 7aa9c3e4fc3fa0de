// LiveRegion: a changing status line announced to screen readers. Qt 6.4 has
// no announcement event, so the line's own accessible object reports a name
// change (which assistive technologies read out for alert-like roles) each
// time its text changes while it is shown.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>


namespace ulvox {

class LiveRegion : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickItem* target READ target WRITE setTarget NOTIFY targetChanged)
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(int announcements READ announcements NOTIFY textChanged)
public:
    explicit LiveRegion(QObject* parent = nullptr);

    QQuickItem* target() const;
    void setTarget(QQuickItem* target);
    QString text() const { return m_text; }
    void setText(const QString& text);
    // How many times the line was announced (for tests).
    int announcements() const { return m_announcements; }

Q_SIGNALS:
    void targetChanged();
    void textChanged();

private:
    QPointer<QQuickItem> m_target;
    QString m_text;
    int m_announcements = 0;
};

}  // namespace ulvox
