// InPersonAddition: the companion of the transport service that holds the
// in-person addition window. Both users open the in-person screen, which
// opens a 120-second window; while it is open the device lists the peers it
// reaches over a direct Bluetooth or LAN link, and the in-person pairings
// started inside it stay allowed. Each end of a window raises its
// generation, so timers, screens and pairings captured in an earlier window
// stop acting; in-person pairings that have not connected are declined.
//
// It also keeps the pending contact confirmations the conversation screens
// show while a contact is being recorded, and the presentation check of a
// recording (true while the user can see it; once false, false for good).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QProperty>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/transport_service/contacts/pairing_ports.h"

namespace ulvox {

class ContactState;
class Timer;
class TimerFactory;

namespace transport {

inline constexpr const char* kInPersonAdditionUnavailable = "In-person addition unavailable";

// What the window reaches beyond itself. Every member starts inert: no
// interface, no peers, nothing to retire.
struct InPersonHooks {
    std::function<bool()> closed = [] { return true; };
    std::function<bool()> hasUi = [] { return false; };
    std::function<bool()> uiForeground = [] { return false; };
    std::function<bool()> canCommunicate = [] { return false; };
    std::function<ProtocolTime()> now = [] { return ProtocolTime{}; };
    std::function<bool(const std::string& id)> blocked = [](const std::string&) { return false; };
    std::function<bool()> contactsRestricted = [] { return true; };
    std::function<std::string()> localDeviceId = [] { return std::string(); };
    std::function<std::function<bool()>()> captureVisibleContent = [] { return std::function<bool()>(); };
    std::function<std::optional<bool>()> appHasForegroundFocus = [] { return std::optional<bool>(); };
    // The name of a known contact of the discovery identity.
    std::function<std::optional<std::string>(const std::string& contactId)> contactName = [](const std::string&) {
        return std::optional<std::string>();
    };
    // The app invitations: a new window retires the held sharing network
    // unless it is `keep`'s reservation; an ended one retires the
    // invitation's run when it ends with the window or no generation was
    // given.
    std::function<void(const std::shared_ptr<const void>& keep)> retireAppSharingNetwork =
        [](const std::shared_ptr<const void>&) {};
    std::function<void(bool generationGiven)> retireAppInvitation = [](bool) {};
    // Drops the in-person contact card senders: they end with the window.
    std::function<void()> clearCardSenders = [] {};
    // The mesh router's peers, and whether one has a "ble:" or "lan:"
    // direct link.
    std::function<std::vector<std::pair<std::string, PeerProfile>>()> meshPeers = [] {
        return std::vector<std::pair<std::string, PeerProfile>>();
    };
    std::function<bool(const std::string& alias)> hasDirectAdditionRoute = [](const std::string&) { return false; };
    // The mesh pairings running in person, their sessions, and removing an
    // alias's request (telling the peer when asked).
    std::function<std::vector<std::string>()> inPersonPeers = [] { return std::vector<std::string>(); };
    std::function<SessionHandle(const std::string& alias)> pairingSession = [](const std::string&) {
        return SessionHandle();
    };
    std::function<void(const std::string& alias, bool notifyPeer)> removeRequest = [](const std::string&, bool) {};
    // Told each new generation, for the direct attach's copy of it.
    std::function<void(std::uint64_t generation)> generationChanged = [](std::uint64_t) {};
};

// A direct session admitted in person while a window was open.
struct InPersonDirectSession {
    SessionHandle session;
    // Its direct binding is done and it is ready for mesh relay.
    std::function<bool()> keepAfterWindow;
    // Removes the request of every direct session entry of this session.
    std::function<void()> removeRequests;
};

// A pending contact confirmation as screens list it: the device id shown in
// the request, the contact's name, and the contact id.
struct ShownContactConfirmation {
    std::string alias;
    std::string name;
    std::string person;

    bool operator==(const ShownContactConfirmation&) const = default;
};

class InPersonAddition {
public:
    static constexpr std::chrono::seconds kWindow{120};
    static constexpr std::chrono::seconds kConfirmationLifetime{120};
    static constexpr std::size_t kMaximumConfirmations = 16;

    // The state, the hooks and the timers must outlive the window.
    InPersonAddition(ContactState& state, InPersonHooks& hooks, TimerFactory& timers);
    ~InPersonAddition();
    InPersonAddition(const InPersonAddition&) = delete;
    InPersonAddition& operator=(const InPersonAddition&) = delete;

    // --- the window
    // Opens a window and answers its generation. StateError "In-person
    // addition unavailable" without an attached, foreground interface or
    // when the user may not communicate.
    std::uint64_t beginInPersonAddition(std::shared_ptr<const void> sharingNetwork = nullptr);
    // With a generation, only while it is the window's.
    void endInPersonAddition(std::optional<std::uint64_t> generation = std::nullopt);
    bool inPersonAdditionActive() const;
    std::uint64_t inPersonAdditionGeneration() const { return m_generation; }
    void refreshInPersonPeers();
    void addInPersonDirectSession(InPersonDirectSession entry);
    // Declines the session, else closes it, then closes its input.
    void finishInPersonSession(SessionHandle session, std::function<QCoro::Task<void>()> closeInput = {});
    std::size_t inPersonEndings() const { return m_endings.pendingCount(); }

    QProperty<bool> inPersonAdditionOpen{false};
    QProperty<std::vector<PeerProfile>> inPersonCandidates;

    // --- contact recordings and their confirmations
    // A check of whether a recording may still be presented; empty when the
    // session does not record contacts.
    std::function<bool()> captureContactRecordingPresentation(bool sessionRecordsContact);
    void showContactConfirmation(const std::string& contactId, const std::string& deviceId,
                                 const std::string& connectionId, const std::string& requestName,
                                 std::function<bool()> visible);
    void finishContactConfirmation(const std::string& contactId, const std::string& connectionId);
    // Drops every confirmation; answers whether there were any.
    bool dropContactConfirmations();
    std::vector<ShownContactConfirmation> contactConfirmations() const;
    std::optional<ShownContactConfirmation> contactConfirmationFor(const std::string& deviceId) const;

private:
    struct Pending {
        ShownContactConfirmation record;
        std::string connectionId;
        std::function<bool()> visible;
        std::unique_ptr<Timer> timer;
    };
    void dropConfirmation(std::size_t index);

    ContactState& m_state;
    InPersonHooks& m_hooks;
    TimerFactory& m_timers;
    std::uint64_t m_generation = 0;
    std::optional<ProtocolTime> m_deadline;
    std::unique_ptr<Timer> m_timer;
    std::vector<InPersonDirectSession> m_directSessions;
    // Contact id to its confirmation, oldest first.
    std::vector<std::pair<std::string, std::shared_ptr<Pending>>> m_confirmations;
    TaskOwner m_endings;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace transport
}  // namespace ulvox
