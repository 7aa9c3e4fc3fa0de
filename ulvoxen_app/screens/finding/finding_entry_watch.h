// What rebuilds a finding entry of another screen (FindingFeatureBuilder):
// without a finding runtime nothing does; with one, its readiness, and once
// it is ready without failure every revocation change of the native finding
// host and every change of the local finding permissions. The entry itself
// decides from the finding checks whether it shows anything: the watch
// offers them (read again at every revision) and the openers behind them,
// so that the emergency tab, the settings tab and the conversation menu
// show and open the finding screens the same way.
#pragma once

#include <memory>
#include <vector>

#include <QCoroTask>

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"

namespace ulvox {

class AppServices;

namespace finding {
class FindingRuntime;
}

class FindingEntryWatch : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    // Raised at each rebuild trigger.
    Q_PROPERTY(int revision READ revision NOTIFY revisionChanged)
    // The runtime is ready without failure.
    Q_PROPERTY(bool ready READ ready NOTIFY revisionChanged)
    // "Who can find me" and "I am lost" may be entered now.
    Q_PROPERTY(bool accessAvailable READ accessAvailable NOTIFY revisionChanged)
    Q_PROPERTY(bool lostAvailable READ lostAvailable NOTIFY revisionChanged)
public:
    explicit FindingEntryWatch(QObject* parent = nullptr);
    ~FindingEntryWatch() override;

    int revision() const { return m_revision; }
    bool ready() const { return m_ready; }

    bool accessAvailable() const;
    bool lostAvailable() const;
    Q_INVOKABLE bool searchAvailable(const QString& peer) const;
    // The openers, from the watch's place in the screens.
    Q_INVOKABLE void openAccess();
    Q_INVOKABLE void openLost();
    Q_INVOKABLE void openSearch(const QString& displayName, const QString& peer);

    // Watches the registry's runtime; QML calls it with the graph that made
    // the watch once it is complete.
    void watch(AppServices* services);

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void revisionChanged();

private:
    static QCoro::Task<void> awaitReady(QPointer<FindingEntryWatch> self,
                                        std::shared_ptr<finding::FindingRuntime> runtime);
    void attach(finding::FindingRuntime& runtime);
    void bump();

    AppServices* m_services = nullptr;
    int m_revision = 0;
    bool m_ready = false;
    std::weak_ptr<finding::FindingRuntime> m_runtime;
    std::vector<QMetaObject::Connection> m_connections;
    TaskOwner m_work;
};

}  // namespace ulvox
