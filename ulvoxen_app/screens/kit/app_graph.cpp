/*
 * Keeps a pointer to the graph as a dynamic property of the QML engine, and both the singleton
 * factory and of() look it up there. Until install() has run, both give null.
 */
#include "ulvoxen_app/screens/kit/app_graph.h"

#include <QQmlEngine>

#include "ulvoxen_app/kernel/app_services.h"

namespace ulvox {

namespace {

constexpr const char* kEngineGraphProperty = "ulvoxenAppGraph";

AppGraph* installedGraph(const QQmlEngine* engine) {
    if (engine == nullptr) return nullptr;
    return qobject_cast<AppGraph*>(engine->property(kEngineGraphProperty).value<QObject*>());
}

}  // namespace

AppGraph::AppGraph(std::shared_ptr<AppServices> services, QObject* parent)
    : QObject(parent), m_services(std::move(services)) {}

AppGraph::~AppGraph() = default;

AppGraph* AppGraph::create(QQmlEngine* engine, QJSEngine*) {
    AppGraph* graph = installedGraph(engine);
    // The engine deletes a singleton it got from a factory unless it is marked as C++ owned, and
    // this graph belongs to its installer.
    if (graph != nullptr) QQmlEngine::setObjectOwnership(graph, QQmlEngine::CppOwnership);
    return graph;
}

void AppGraph::install(QQmlEngine& engine, AppGraph& graph) {
    engine.setProperty(kEngineGraphProperty, QVariant::fromValue<QObject*>(&graph));
}

AppServices* AppGraph::of(const QObject* object) {
    AppGraph* graph = installedGraph(qmlEngine(object));
    return graph != nullptr ? graph->services().get() : nullptr;
}

}  // namespace ulvox
