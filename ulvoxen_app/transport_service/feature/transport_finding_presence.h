// TransportFindingPresence: the radio resources finding borrows from the
// transport, each a lease its borrower closes: faster presence announcements
// while a lost-device session runs (and the announcement interval they
// imply), the Bluetooth finding roles and scans of a search, and the people
// radar of the home screen, which shows the people around by the freshest
// Bluetooth signal of each. Every lease couples its resource to the
// transport's own conditions, so it stops as soon as one of them fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ulvox_protocol/finding/finding_signal_filter.h"
#include "ulvox_protocol/power_schedule.h"
#include "ulvoxen_app/links/ble/ble_signal_leases.h"

namespace ulvox {

class BleFindingRoleLease;
class BleFindingScanLease;
class BleMeshTransport;

namespace transport {

class TransportFinding;
struct FindingContactPort;

inline constexpr const char* kFindingPresenceUnavailable = "Finding presence unavailable";

// Held while announcements must come faster; closes itself once stale.
class FindingPresenceLease {
public:
    FindingPresenceLease(std::function<bool()> isCurrent, std::function<void()> onClose);

    // Closes the lease when its condition answers false or throws.
    bool current();
    // Only the first call acts.
    void close();
    bool closed() const { return m_closed; }

private:
    std::function<bool()> m_isCurrent;
    std::function<void()> m_onClose;
    bool m_closed = false;
};

// The radar's view of one person.
struct PeopleRadarEntry {
    std::function<bool()> current;
    FindingSignalReading reading;
};

// What the people radar holds: the Bluetooth people-signal lease's close and
// currency, and the readings by person. The scan stays on while it holds.
struct PeopleRadarHandle {
    std::function<void()> close;
    std::function<bool()> current;
    std::function<std::map<std::string, PeopleRadarEntry>()> readings;
};

class TransportFindingPresence {
public:
    using Check = std::function<bool()>;

    static constexpr std::size_t kPresenceLimit = 1000;

    struct Ports {
        std::function<bool()> closed;
        std::function<bool()> disposed;
        // The local mesh identity's id.
        std::function<std::string()> meshIdentityId;
        // What the interval depends on, and the router's setter.
        std::function<bool()> relayPerformance;
        std::function<std::optional<PowerSchedule>()> powerSchedule;
        std::function<int()> bluetoothNeighbours;
        std::function<void(std::chrono::milliseconds interval)> setAnnouncementInterval;
        // The Bluetooth mesh transport, none without one.
        std::function<BleMeshTransport*()> bluetooth;
        // The screens: a user interface present, the UI foreground flag, the
        // application's foreground focus, the on-screen content's check.
        std::function<bool()> hasUi;
        std::function<bool()> uiForeground;
        std::function<bool()> foregroundFocus;
        std::function<Check()> captureVisibleContent;
        std::function<bool()> canCommunicate;
        std::function<bool()> contactsRestricted;
        std::function<bool()> shuttingDown;
        // The devices controller registered (compared by identity, with its
        // closed flag), and the ids of its discovered devices.
        std::function<std::shared_ptr<const void>()> devicesController;
        std::function<bool()> devicesControllerClosed;
        std::function<std::vector<std::string>()> nearbyDeviceIds;
        // A person's id behind a mesh peer id: none for an unknown peer, a
        // blocked or declined one, and an invisible stranger.
        std::function<std::optional<std::string>(const std::string& peerId)> personOf;
        // The id of the contact's current public profile.
        std::function<std::optional<std::string>(const std::string& contactId)> publicAlias;
    };

    TransportFindingPresence(TransportFinding& finding, Ports ports);
    ~TransportFindingPresence();
    TransportFindingPresence(const TransportFindingPresence&) = delete;
    TransportFindingPresence& operator=(const TransportFindingPresence&) = delete;

    // StateError kFindingPresenceUnavailable when closed, when the check
    // answers false, or with 1000 leases held.
    std::shared_ptr<FindingPresenceLease> openFindingPresence(Check check);
    std::size_t presenceLeases() const { return m_leases.size(); }
    // Recomputes the router's announcement interval; never nested.
    void refreshFindingPresence();
    // Closes every held lease (the disposal).
    void closeAll();

    // The Bluetooth transport's errors pass through; none without one.
    std::shared_ptr<BleFindingRoleLease> openFindingRole(const FindingContactPort& port, bool foregroundOnly,
                                                         Check check);
    std::shared_ptr<BleFindingScanLease> openFindingScan(Check check);
    bool findingForeground() const;
    bool supportsPeopleRadar() const;
    // None while another radar is current, without a Bluetooth transport or
    // devices controller, or while contacts are restricted. While the radar
    // holds, a finding scan lease under its conditions keeps the scan on.
    std::optional<PeopleRadarHandle> openPeopleRadar(Check check);
    // The radar's people from the Bluetooth readings by peer id: one entry
    // per person among the nearby devices, the freshest reading of the
    // person's peers, the first met on a tie.
    std::map<std::string, PeopleRadarEntry> radarPeople(
        const std::map<std::string, BlePeopleSignalLease::Reading>& raw) const;
    // Calls `changed` after every change of the Bluetooth transport's finding
    // signals (or its people signals) until the answer is called; without a
    // Bluetooth transport it never calls.
    std::function<void()> findingSignalChanges(std::function<void()> changed);
    std::function<void()> peopleRadarChanges(std::function<void()> changed);
    // The person behind a mesh peer id, as the radar shows it.
    std::optional<std::string> personOf(const std::string& peerId) const { return m_ports.personOf(peerId); }

private:
    TransportFinding& m_finding;
    Ports m_ports;
    std::vector<std::shared_ptr<FindingPresenceLease>> m_leases;
    bool m_refreshing = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace transport
}  // namespace ulvox
