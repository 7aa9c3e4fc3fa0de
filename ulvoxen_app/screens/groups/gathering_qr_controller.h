// The sheet that shows a gathering's temporary QR code to the people who
// join in person: it opens this device's offer as soon as it is shown,
// replaces the offer (and so its code) on every reset and every change of
// "Approve each arrival", lists the people waiting at the host with Accept
// and Ignore (only Ignore for one that waits for the owner's delegation),
// and closes its offer when it goes. An offer that arrives after the sheet
// was covered or left is closed at once. Everything shown is read again on
// refresh, which the owner calls on every change of the gatherings.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtQml/qqmlregistration.h>
#include <QCoroFwd>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

inline constexpr const char* kGatheringQrSheetUrl = "qrc:/qt-project.org/imports/Ulvoxen/Groups/GatheringQrSheet.qml";

// One person waiting at the host, as the sheet lists them.
struct GatheringArrivalEntry {
    // Stable while the arrival waits: the exchange's session.
    std::string id;
    std::string nickname;
    // It waits for the group owner, who admits it through this organizer.
    bool delegated = false;
    std::function<SharedResult<void>()> accept;
    std::function<SharedResult<void>()> decline;
};

// This device's open offer as the sheet reads it.
struct GatheringQrOffer {
    // The code's text while its invitation is current, else none.
    std::function<std::optional<std::string>()> qr;
    std::function<std::vector<GatheringArrivalEntry>()> arrivals;
    std::function<SharedResult<void>()> close;
};

struct GatheringQrPorts {
    using Check = std::function<bool()>;
    // Holds while the sheet's route is current, the visible-content guard
    // holds and the same registry is in place; once false, stays false.
    std::function<Check()> capture;
    // Opens the offer of the group (closing this device's previous one).
    std::function<QCoro::Task<std::shared_ptr<GatheringQrOffer>>(std::string group, bool approve, Check current)>
        open;
    std::function<void()> selectionClick;
};

class GatheringQrController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ with its ports")
    Q_PROPERTY(QString qrText READ qrText NOTIFY changed)
    Q_PROPERTY(bool showsQr READ showsQr NOTIFY changed)
    Q_PROPERTY(bool approve READ approve NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString failure READ failure NOTIFY changed)
    Q_PROPERTY(QVariantList arrivals READ arrivalRows NOTIFY changed)
    Q_PROPERTY(QString arrivalsTitle READ arrivalsTitle NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
public:
    GatheringQrController(std::string group, GatheringQrPorts ports, AppLocalizations texts, QObject* parent = nullptr);
    // Closes the offer still held; a failure is logged.
    ~GatheringQrController() override;

    const std::string& group() const { return m_group; }
    QString qrText() const { return m_qrText; }
    bool showsQr() const { return !m_qrText.isEmpty(); }
    bool approve() const { return m_approve; }
    bool busy() const { return m_busy; }
    bool failed() const { return m_failed; }
    QString failure() const { return m_failed ? m_texts.connectionFailed() : QString(); }
    QVariantList arrivalRows() const;
    QString arrivalsTitle() const;
    QVariantMap texts() const;
    const std::shared_ptr<GatheringQrOffer>& offer() const { return m_offer; }

    // After the sheet's first frame: the offer with approval.
    Q_INVOKABLE void start() { open(true); }
    Q_INVOKABLE void setApprove(bool approve) { open(approve); }
    Q_INVOKABLE void reset() { open(m_approve); }
    Q_INVOKABLE void answer(const QString& arrivalId, bool accept);
    // Reads the offer's code and arrivals again.
    Q_INVOKABLE void refresh();
    // The sheet closed: its offer closes.
    SharedResult<void> close();

Q_SIGNALS:
    void changed();

private:
    void open(bool approve);
    QCoro::Task<void> openSteps(bool approve);
    QCoro::Task<void> answerSteps(GatheringArrivalEntry arrival, bool accept);

    std::string m_group;
    GatheringQrPorts m_ports;
    AppLocalizations m_texts;
    std::shared_ptr<GatheringQrOffer> m_offer;
    std::vector<GatheringArrivalEntry> m_arrivals;
    QString m_qrText;
    bool m_busy = false;
    bool m_failed = false;
    bool m_approve = true;
    bool m_closed = false;
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
    TaskOwner m_tasks;
};

}  // namespace ulvox
