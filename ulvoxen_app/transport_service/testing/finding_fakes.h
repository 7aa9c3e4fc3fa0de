// Scripted transport state for finding's companions: the contact's
// admissions, fingerprints and revisions, a native beacon, and recording
// seals and sends, over which a real TransportFinding is built.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_protocol/finding/finding_control.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvoxen_app/transport_service/testing/fake_send_routes.h"
#include "ulvoxen_app/transport_service/core/transport_radio_ports.h"
#include "ulvoxen_app/transport_service/feature/transport_finding.h"

namespace ulvox::test {

using transport::FindingAccessRevision;
using transport::FindingContactPort;
using transport::TransportFinding;

// The one contact the fixture admits from the start: it seeds the floor and both fingerprint maps,
// and receive() names it as the sender.
inline const std::string kFindingContact = "contact-1";
// Parentheses matter here: they give 64 copies of 'f', while braces would build a two-character
// string from the values 64 and 'f'.
inline const std::string kFindingPrint(64, 'f');
inline const std::string kFindingId = "AAECAwQFBgcICQoLDA0ODxAR";
inline const std::string kFindingGrant = "EhMUFRYXGBkaGxwdHh8gISIj";

// Tests flip `current` to make the radio stale while TransportFinding still holds the beacon.
class ScriptedBeacon final : public transport::NativeFindingBeacon {
public:
    bool radioCurrent() const override { return current; }
    bool current = true;
};

// Builds a control with just the fields its method gets here: a query has neither grant nor
// challenge, a probe has both, and a method outside the two conditions has the grant alone.
inline FindingControl findingControl(FindingMethod method) {
    FindingControlFields fields;
    if (method != FindingMethod::query) fields.grant = kFindingGrant;
    if (method == FindingMethod::probe || method == FindingMethod::probeReply ||
        method == FindingMethod::beaconExitChallenge) {
        // The challenge repeats the control's own id, so a test that must tell the two apart has
        // to build its own control.
        fields.challenge = kFindingId;
    }
    return FindingControl(kFindingId, method, 0, fields);
}

// What a direct send leaves behind for assertions; the frame, profile and identity passed with it
// are not kept.
struct DirectSend {
    std::string recipient;
    std::chrono::microseconds lifetime;
    MeshDirectOptions options;
};

struct RoutedSend {
    std::string recipient;
    MeshSendOptions options;
};

// The ports capture `this` and read the members when called, so a test scripts a change by
// assigning a member, even after `finding` has been built.
class FindingFixture : public ::testing::Test {
public:
    FindingFixture() {
        TransportFinding::Ports ports;
        ports.disposed = [this] { return disposed; };
        ports.open = [this] { return !disposed; };
        ports.floorContactAllowed = [this](const std::string& id) { return floor.contains(id); };
        ports.hasBeaconConsent = [this](const std::string& id) { return beaconConsent.contains(id); };
        ports.beacon = [this] { return beacon; };
        // The return type is spelled out because the two returns, nullopt and a string, would not
        // deduce to one type.
        ports.verifiedFingerprint = [this](const std::string& id) -> std::optional<std::string> {
            const auto found = verified.find(id);
            if (found == verified.end()) return std::nullopt;
            return found->second;
        };
        // Reads a map separate from `verified`, so a test can make the two fingerprints of one
        // contact disagree.
        ports.identityFingerprint = [this](const std::string& id) -> std::optional<std::string> {
            const auto found = identities.find(id);
            if (found == identities.end()) return std::nullopt;
            return found->second;
        };
        ports.blocked = [this](const std::string& id) { return blocked.contains(id); };
        ports.contactsRestricted = [this] { return restricted; };
        ports.authorizedContact = [this](const std::string& id) { return authorized.contains(id); };
        ports.accessRevision = [this](const std::string&) { return revision; };
        ports.publicProfile = [this](const std::string&) -> std::optional<PeerProfile> { return profile; };
        ports.meshIdentity = [this] { return alias; };
        // Hands the frame back unchanged, so `sealed` holds readable bytes and what is sent can be
        // compared with them.
        ports.seal = [this](std::string, Bytes frame, std::shared_ptr<const MeshIdentity>,
                            std::function<bool()> consent) -> QCoro::Task<Bytes> {
            sealed.push_back(frame);
            // A missing consent is recorded as false, just like a refused one. The answer is only
            // noted: the seal goes on either way.
            sealConsents.push_back(consent && consent());
            // Runs after consent was sampled and before the sealed frame is returned, which lets a
            // test withdraw something in the middle of a seal.
            if (duringSeal) duringSeal();
            co_return frame;
        };
        routes.meshDirect = [this](std::string recipient, Bytes, std::chrono::microseconds lifetime,
                                   std::optional<PeerProfile>, std::shared_ptr<const MeshIdentity>,
                                   MeshDirectOptions options) -> QCoro::Task<void> {
            direct.push_back({recipient, lifetime, options});
            co_return;
        };
        routes.mesh = [this](std::string recipient, Bytes, std::shared_ptr<const MeshIdentity>,
                             MeshSendOptions options) -> QCoro::Task<void> {
            routedSends.push_back({recipient, options});
            co_return;
        };
        // Passes the address of the member, so the `transient` handler assigned below is still
        // reached through it.
        ports.sendRoutes = &routes;
        routes.transient = [this](std::string id, Bytes frame, std::function<bool()> check,
                                  std::function<bool()> consent) -> QCoro::Task<void> {
            transient.push_back(id);
            transientChecks.push_back(check && check());
            // Notes only that a consent was supplied, without calling it; the check above is
            // actually run.
            transientConsent.push_back(static_cast<bool>(consent));
            (void)frame;
            co_return;
        };
        ports.ownsIngress = [this](const MeshDirectIngress& ingress) { return ownedIngresses.contains(ingress.linkId); };
        ports.hasBluetooth = [this] { return bluetooth; };
        ports.ownsPhysicalLink = [this](const std::string& link) { return bluetoothLinks.contains(link); };
        // Yields an empty lease for any ingress, so no signal is ever captured in these tests.
        ports.captureSignal = [](MeshDirectIngress, std::function<bool()>) {
            return std::shared_ptr<BleFindingSignalLease>();
        };
        // The profile gets its id and name only after this, so a read during construction would
        // find the defaults.
        finding = std::make_unique<TransportFinding>(std::move(ports));
        profile->id = "alias-1";
        profile->name = "Bob";
    }

    // The defaults give a link that is both owned and Bluetooth, from the peer id the profile
    // carries. For a LAN ingress pass "lan:peer" with its own medium: it is owned but not in
    // `bluetoothLinks`.
    MeshDirectIngress ingress(std::string link = "ble:c:AA", MeshLinkMedium medium = MeshLinkMedium::bluetooth) {
        MeshDirectIngress made;
        made.peer = "alias-1";
        made.linkId = std::move(link);
        made.medium = medium;
        // Tied to the fixture's flag rather than a copy, so clearing `ingressCurrent` also retires
        // ingresses made earlier.
        made.current = [this] { return ingressCurrent; };
        return made;
    }

    // Sends the control through its JSON form and runs the handling to its end, so assertions may
    // follow directly. Without `via` there is no direct ingress.
    void receive(FindingMethod method, std::shared_ptr<const MeshDirectIngress> via = nullptr) {
        runTask(finding->receiveFindingApplication(kFindingContact, Value(findingControl(method).toJson()), std::move(via)));
    }

    bool disposed = false;
    std::set<std::string> floor{kFindingContact};
    std::set<std::string> beaconConsent;
    // Null until a test sets it, which stands for a device with no native beacon.
    std::shared_ptr<ScriptedBeacon> beacon;
    std::map<std::string, std::string> verified{{kFindingContact, kFindingPrint}};
    std::map<std::string, std::string> identities{{kFindingContact, kFindingPrint}};
    std::set<std::string> blocked;
    bool restricted = false;
    std::set<std::string> authorized;
    // Returned whatever contact is asked about, so changing it moves the revision for all contacts
    // at once.
    FindingAccessRevision revision{"device", 1, "mesh", 2, 3};
    std::optional<PeerProfile> profile = PeerProfile();
    std::shared_ptr<const MeshIdentity> alias = std::make_shared<const MeshIdentity>(MeshIdentity::create());
    std::vector<Bytes> sealed;
    // Grows in step with `sealed`: the entry at an index is the consent for the frame at that
    // index.
    std::vector<bool> sealConsents;
    std::function<void()> duringSeal;
    std::vector<DirectSend> direct;
    std::vector<RoutedSend> routedSends;
    // This and the two vectors below gain one entry per transient send, so equal indexes describe
    // the same send.
    std::vector<std::string> transient;
    std::vector<bool> transientChecks;
    std::vector<bool> transientConsent;
    std::set<std::string> ownedIngresses{"ble:c:AA", "lan:peer"};
    bool ingressCurrent = true;
    bool bluetooth = true;
    std::set<std::string> bluetoothLinks{"ble:c:AA"};
    FakeSendRoutes routes;
    // Declared last so that it is destroyed first, while the routes and the state its ports refer
    // to still exist.
    std::unique_ptr<TransportFinding> finding;
};

}  // namespace ulvox::test
