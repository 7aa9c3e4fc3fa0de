// RouteLeaver: the route a page or dialog was opened on (the
// navigator's top route when the leaver is created), whether another route
// covers it, and leaving it with the page's own back button.
#pragma once

#include <optional>

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

#include "ulvoxen_app/screens/kit/navigator.h"

namespace ulvox {


class RouteLeaver : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(bool covered READ covered NOTIFY coveredChanged)
public:
    explicit RouteLeaver(QObject* parent = nullptr);
    ~RouteLeaver() override;

    void classBegin() override {}
    void componentComplete() override;
    // Takes the navigator's top route as its own.
    void bind(Navigator& navigator);

    bool covered() const { return m_covered; }
    std::optional<quint64> route() const { return m_route; }
    Navigator* navigator() const { return m_navigator.data(); }
    // Pops the route and whatever lies above it; nothing once it is gone.
    Q_INVOKABLE void leave();

Q_SIGNALS:
    void coveredChanged();

private:
    QPointer<Navigator> m_navigator;
    std::optional<quint64> m_route;
    bool m_covered = false;
    QMetaObject::Connection m_connection;
};

}  // namespace ulvox
