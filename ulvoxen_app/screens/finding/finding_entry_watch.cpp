/*
 * Turns readiness and change signals of the finding runtime into one revision counter that entries
 * on other screens bind to. Once QML completes the object, watch() takes the services and starts a
 * task that waits for the runtime; attach() then connects the change signals, and each of them
 * ends in bump(). The availability getters keep no answer of their own: they ask the registered
 * FindingEntryChecks at each read, so a bump is enough to refresh them. The openers start their
 * screens through the caller's navigator and do nothing without one.
 */
#include "ulvoxen_app/screens/finding/finding_entry_watch.h"

#include <exception>

#include <QCoroTask>
#include <QPointer>

#include "ulvoxen_app/finding/finding_permission_repository.h"
#include "ulvoxen_app/finding/native/finding_native_host.h"
#include "ulvoxen_app/finding/runtime/finding_runtime.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/finding/finding_opener.h"
#include "ulvoxen_app/screens/kit/app_graph.h"

namespace ulvox {

FindingEntryWatch::FindingEntryWatch(QObject* parent) : QObject(parent) {}

FindingEntryWatch::~FindingEntryWatch() {
    for (const auto& connection : m_connections) QObject::disconnect(connection);
}

void FindingEntryWatch::componentComplete() { watch(AppGraph::of(this)); }

void FindingEntryWatch::watch(AppServices* services) {
    m_services = services;
    // Without a registered runtime the watch stays idle: m_ready remains false, so the
    // availability getters answer false.
    if (!services || !services->contains<finding::FindingRuntime>()) return;
    auto runtime = services->read<finding::FindingRuntime>();
    m_runtime = runtime;
    const QPointer<FindingEntryWatch> self(this);
    // The task gets a QPointer and its own shared pointer, so waiting relies neither on the watch
    // being alive nor on a member keeping the runtime.
    m_work.start([self, runtime]() mutable { return awaitReady(self, std::move(runtime)); },
                 "finding entry readiness");
}

QCoro::Task<void> FindingEntryWatch::awaitReady(QPointer<FindingEntryWatch> self,
                                                std::shared_ptr<finding::FindingRuntime> runtime) {
    try {
        co_await runtime->ready();
    } catch (...) {
        // A failed readiness leaves the entry as its own checks say.
        co_return;
    }
    // The watch may have gone with its entry while the runtime got ready.
    if (!self || runtime->closed()) co_return;
    self->attach(*runtime);
}

void FindingEntryWatch::attach(finding::FindingRuntime& runtime) {
    // Set before bump(), because revisionChanged also notifies ready and the availability
    // properties, which are read in answer to it.
    m_ready = true;
    if (auto* host = runtime.host())
        m_connections.push_back(
            connect(host, &finding::FindingNativeHost::revocationChanges, this, &FindingEntryWatch::bump));
    if (auto* permissions = runtime.permissions())
        m_connections.push_back(
            connect(permissions, &finding::FindingPermissionRepository::changed, this, &FindingEntryWatch::bump));
    bump();
}

void FindingEntryWatch::bump() {
    ++m_revision;
    Q_EMIT revisionChanged();
}

namespace {

FindingEntryChecks* checksOf(AppServices* services) {
    if (!services || !services->contains<finding::FindingRuntime>() || !services->contains<FindingEntryChecks>())
        return nullptr;
    // Null when the services, the runtime or the checks are not there; the getters take null as
    // "not available".
    return services->read<FindingEntryChecks>().get();
}

}  // namespace

bool FindingEntryWatch::accessAvailable() const {
    auto* checks = checksOf(m_services);
    // m_ready is tested first, so the checks are not asked before the runtime got ready without
    // failure.
    return m_ready && checks && checks->accessAvailable(*m_services);
}

bool FindingEntryWatch::lostAvailable() const {
    auto* checks = checksOf(m_services);
    return m_ready && checks && checks->lostAvailable(*m_services);
}

bool FindingEntryWatch::searchAvailable(const QString& peer) const {
    auto* checks = checksOf(m_services);
    return m_ready && checks && checks->searchAvailable(*m_services, peer.toStdString());
}

void FindingEntryWatch::openAccess() {
    const FindingCaller caller = FindingCaller::of(this);
    if (caller.navigator) caller.navigator->startScreen([caller] { return showFindingAccess(caller); }, "finding access");
}

void FindingEntryWatch::openLost() {
    const FindingCaller caller = FindingCaller::of(this);
    if (caller.navigator) caller.navigator->startScreen([caller] { return showFindingLost(caller); }, "finding lost");
}

void FindingEntryWatch::openSearch(const QString& displayName, const QString& peer) {
    const FindingCaller caller = FindingCaller::of(this);
    // The peer is converted once here, and the lambda owns copies of its values, so it does not
    // depend on the arguments of this call.
    if (caller.navigator)
        caller.navigator->startScreen(
            [caller, displayName, peer = peer.toStdString()] { return showFindingSearch(caller, displayName, peer); },
            "finding search");
}

}  // namespace ulvox
