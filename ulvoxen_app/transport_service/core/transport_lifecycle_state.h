// TransportLifecycleState: the transport service's companion for its life
// and its revisions: whether it started, is shutting down or was disposed,
// the revision counters that screens and currency checks read, and the work
// it owns.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <QObject>
#include <QProperty>

#include "ulvox_async/task_owner.h"

namespace ulvox::transport {

class TransportLifecycleState : public QObject {
    Q_OBJECT
    Q_PROPERTY(qint64 meshRevision READ meshRevision NOTIFY meshRevisionChanged BINDABLE bindableMeshRevision)
    Q_PROPERTY(qint64 introductionRevision READ introductionRevision NOTIFY introductionRevisionChanged BINDABLE
                   bindableIntroductionRevision)

public:
    TransportLifecycleState();
    ~TransportLifecycleState() override;

    qint64 meshRevision() const { return m_meshRevision.value(); }
    QBindable<qint64> bindableMeshRevision() { return QBindable<qint64>(&m_meshRevision); }
    void raiseMeshRevision() { m_meshRevision = m_meshRevision.value() + 1; }
    qint64 introductionRevision() const { return m_introductionRevision.value(); }
    QBindable<qint64> bindableIntroductionRevision() { return QBindable<qint64>(&m_introductionRevision); }
    void raiseIntroductionRevision() { m_introductionRevision = m_introductionRevision.value() + 1; }

    // Raised when communication permission or contact restriction changes.
    std::int64_t contactPolicyRevision = 0;
    // Raised when discoverability or the blocked list changes.
    std::int64_t visibilityRevision = 0;
    bool started = false;
    bool shuttingDown = false;
    bool disposed = false;
    // Stoppers of the observers and subscriptions, run at disposal.
    std::vector<std::function<void()>> observers;
    TaskOwner& tasks() { return m_tasks; }

Q_SIGNALS:
    void meshRevisionChanged();
    void introductionRevisionChanged();

private:
    TaskOwner m_tasks;
    Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(TransportLifecycleState, qint64, m_meshRevision, 0,
                                         &TransportLifecycleState::meshRevisionChanged)
    Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(TransportLifecycleState, qint64, m_introductionRevision, 0,
                                         &TransportLifecycleState::introductionRevisionChanged)
};

}  // namespace ulvox::transport
