// BeaconParticipation: runs the phone as a beacon while beacon mode is
// active. Starting reserves and prepares the native beacon notice, starts
// Bluetooth in its beacon form (which admits only the configured contacts
// whose finding permissions still hold) and binds the beacon's SOS
// delivery; stopping undoes it in the reverse order. It also turns the
// mode on, leaves it with the exit code or when the owner's phone asks,
// and recovers after failures.
//
// Start, stop, the owner-phone exit and the closing of the notice each run
// at most once at a time and are shared by concurrent callers. Every check
// handed out asks eligibility again each time (not closed, the user may
// own a beacon, and the configuration is still the very one in force), so
// closing or a replaced configuration withdraws them all at once.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/safety/beacon/beacon_mode.h"
#include "ulvoxen_app/safety/beacon/beacon_participation_ports.h"

namespace ulvox::safety {

// An exit acknowledgement the transport sealed for the owner's phone:
// whether what it was prepared under still holds, and its one delivery,
// which leaves only once the beacon released the radio.
struct BeaconExitAcknowledgement {
    std::function<bool()> current;
    std::function<QCoro::Task<void>()> deliver;
};

class BeaconParticipation final : public AppLifecycle {
    Q_OBJECT
public:
    // `mode` and `ports` outlive the participation.
    BeaconParticipation(BeaconMode& mode, BeaconParticipationPorts& ports);
    ~BeaconParticipation() override;

    QCoro::Task<void> onClose() override;

    // The flag is set, the notice held is current and the beacon radio too.
    bool active() const;
    // The last start failed or found nobody to serve.
    bool retryNeeded() const { return m_retryNeeded; }
    BeaconMode& mode() const { return m_mode; }

    SharedResult<void> start();
    SharedResult<void> stop();
    // From needsRetry: stop and load again; then ordinary use or the beacon.
    QCoro::Task<void> retry();
    // FeatureAdmissionCancelled when a contact's permission is missing, has
    // another fingerprint or the contact is not authorised, before anything
    // is stored; the mode's own errors otherwise.
    QCoro::Task<void> activate(std::shared_ptr<const BeaconConfiguration> configuration, std::string code,
                               AdmissionCheck current);
    QCoro::Task<bool> exitWithCode(std::string code, AdmissionCheck current);
    // The owner's phone confirmed the exit under `configuration`; its
    // acknowledgement goes out only after the record is deleted.
    SharedResult<void> exitFromOwnerPhone(std::shared_ptr<const BeaconConfiguration> configuration,
                                          BeaconExitAcknowledgement acknowledgement);
    // The contacts that may be chosen at set-up.
    std::vector<BeaconContact> availableContacts();
    // The beacon's name for a finding contact, or none.
    std::optional<std::string> nameFor(const std::string& peer, const std::string& fingerprint, bool portAllowed);

private:
    using Leases = std::map<std::string, std::shared_ptr<BeaconPermissionLease>>;

    bool eligible(const std::shared_ptr<const BeaconConfiguration>& configuration);
    QCoro::Task<void> startRun();
    QCoro::Task<void> stopRun();
    QCoro::Task<void> ownerExitRun(std::shared_ptr<const BeaconConfiguration> configuration,
                                   BeaconExitAcknowledgement acknowledgement);
    SharedResult<void> closeOriginal(std::shared_ptr<BeaconNotice> notice);
    QCoro::Task<void> closeRun(std::shared_ptr<BeaconNotice> notice);
    QCoro::Task<void> resumeOrdinary();
    void noticeWithdrawn(const std::weak_ptr<BeaconNotice>& notice);
    void setActive(bool active);
    void setRetryNeeded(bool retryNeeded);

    BeaconMode& m_mode;
    BeaconParticipationPorts& m_ports;
    std::shared_ptr<BeaconNotice> m_notice;
    SingleFlight<void> m_start;
    SingleFlight<void> m_stop;
    SingleFlight<void> m_ownerExit;
    SingleFlight<void> m_closing;
    TaskOwner m_tasks{"Beacon participation closed"};
    // Expires with the participation: the checks it handed out ask it first.
    std::shared_ptr<bool> m_life = std::make_shared<bool>(true);
    bool m_active = false;
    bool m_retryNeeded = false;
    bool m_retired = false;
};

}  // namespace ulvox::safety
