// AppGraph: the QML singleton through which the screens of one mounted graph
// reach its service registry. Every mounting gets its own engine, so each
// graph has its own singleton and a screen can never reach an earlier
// graph's services. Controllers that QML creates find the registry with
// AppGraph::of(this).
#pragma once

#include <memory>

#include <QObject>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

namespace ulvox {

class AppServices;

class AppGraph : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    explicit AppGraph(std::shared_ptr<AppServices> services, QObject* parent = nullptr);
    ~AppGraph() override;

    const std::shared_ptr<AppServices>& services() const { return m_services; }

    // The graph installed on the engine; null when none is.
    static AppGraph* create(QQmlEngine* engine, QJSEngine*);
    // Makes `graph` the singleton of `engine`; it must outlive the engine's objects.
    static void install(QQmlEngine& engine, AppGraph& graph);
    // The registry of the graph whose engine created `object`; null outside one.
    static AppServices* of(const QObject* object);

private:
    std::shared_ptr<AppServices> m_services;
};

}  // namespace ulvox
