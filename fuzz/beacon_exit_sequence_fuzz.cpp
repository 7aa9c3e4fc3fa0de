// Drives a phone in beacon mode as any nearby phone could over the exit
// exchange: requests, confirmations, acknowledgements and challenges from
// the owner, another contact or the owner's peer under another key, with
// right or wrong grants, revisions, identifiers and challenges, while time
// moves on, the direct link comes and goes and the owner's permission is
// withdrawn and given again. Whatever happens: the beacon answers only the
// owner, holds at most one challenge, leaves beacon mode only for a
// confirmation of the owner that carries the challenge it sent less than 20
// seconds before, and lets the acknowledgement go only once the record is
// deleted.
//
// Input: records of an operation byte (bits 0-2: the operation, bits 3-7: a
// choice):
//   0 a request    1 a confirmation    2 a challenge or an acknowledgement
//   3 time moves on by the choice in seconds    4 the link toggles
//   5 the owner's permission is withdrawn or given again
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "fuzz/support/fuzz_application.h"
#include "fuzz/support/fuzz_support.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/safety/beacon/beacon_recovery.h"
#include "ulvoxen_app/safety/beacon/testing/fake_beacon_ports.h"
#include "ulvoxen_app/safety/beacon/testing/memory_beacon_records.h"

namespace {

using ulvox::fuzz::require;
namespace safety = ulvox::safety;
using ulvox::FindingControl;
using ulvox::FindingControlFields;
using ulvox::FindingMethod;
using ulvox::ProtocolTime;

// now() adds the virtual time of the timers to this base, so one advance() moves the clock and the
// timers together.
const ProtocolTime kExitFuzzStart = ProtocolTime(std::chrono::seconds(1'800'000'000));
const std::string kExitFuzzOwnerKey(64, 'a');
const std::string kExitFuzzSisterKey(64, 'b');

// Pads or cuts to 24 characters: ("request", 1) gives "request1" and sixteen Z. As Z is no digit,
// different numbers under one prefix keep different tokens.
std::string exitFuzzToken(const char* prefix, int n) {
    std::string token = prefix + std::to_string(n);
    token.resize(24, 'Z');
    return token;
}

// State shared by the paths, the ports and the driver loop. They hold it by reference, so it is
// declared before them and outlives them.
struct ExitFuzzAir {
    bool linked = true;
    std::vector<FindingControl> sent;
    // Sampled as the acknowledgement goes out, since a look after the step could not tell which
    // came first, the deletion or the sending.
    bool recordHeldAtAck = false;
};

// Reads the link live, so a path handed out earlier stops being current as soon as the link
// toggles.
class ExitFuzzPath final : public safety::BeaconExitPath {
public:
    ExitFuzzPath(ExitFuzzAir& air, std::string peer) : m_air(air), m_peer(std::move(peer)) {}
    bool current() override { return m_air.linked; }
    bool acceptsIngress(const safety::BeaconRecoveryPort& port) override { return m_air.linked && port.peerId == m_peer; }
    QCoro::Task<void> send(FindingControl control, std::function<bool()> check) override {
        // The link and the caller's check are tested at the moment of sending; a refused message
        // never reaches the sent list, so the driver does not count it as an answer.
        if (!m_air.linked || (check && !check())) throw ulvox::MessageAdmissionCancelled();
        m_air.sent.push_back(std::move(control));
        co_return;
    }

private:
    ExitFuzzAir& m_air;
    std::string m_peer;
};

class ExitFuzzPorts final : public safety::BeaconRecoveryPorts {
public:
    ExitFuzzPorts(ExitFuzzAir& air, ulvox::VirtualTimerFactory& timers, ulvox::test::FakeBeaconPorts& beacon,
                  ulvox::test::MemoryBeaconRecords& records)
        : m_air(air), m_timers(timers), m_beacon(beacon), m_records(records) {}

    std::shared_ptr<safety::BeaconExitPath> path(const safety::BeaconRecoveryPort& port,
                                                 const std::optional<safety::BeaconRecoveryPort>&) override {
        if (!m_air.linked) return nullptr;
        return std::make_shared<ExitFuzzPath>(m_air, port.peerId);
    }
    // Preparing sends nothing. It returns a check of the link and a send step, and the record is
    // looked at only when that send step runs.
    QCoro::Task<safety::BeaconExitAcknowledgement> prepareExitAck(safety::BeaconRecoveryPort, FindingControl ack,
                                                                  std::function<bool()>, ProtocolTime) override {
        ExitFuzzAir* air = &m_air;
        ulvox::test::MemoryBeaconRecords* records = &m_records;
        co_return safety::BeaconExitAcknowledgement{[air] { return air->linked; },
                                                    [air, records, ack]() -> QCoro::Task<void> {
                                                        air->recordHeldAtAck = records->data.has_value();
                                                        air->sent.push_back(ack);
                                                        co_return;
                                                    }};
    }
    ProtocolTime now() override { return kExitFuzzStart + m_timers.now(); }
    std::string newToken() override { return exitFuzzToken("beacon", ++m_tokens); }
    std::shared_ptr<safety::BeaconPermissionLease> capturePermission(const std::string& peer) override {
        return m_beacon.capturePermission(peer);
    }
    bool beaconOwnerEligible() override { return m_beacon.ownerEligible; }
    std::optional<safety::BeaconAgeDecision> ageDecision() override { return m_beacon.decision; }

private:
    ExitFuzzAir& m_air;
    ulvox::VirtualTimerFactory& m_timers;
    ulvox::test::FakeBeaconPorts& m_beacon;
    ulvox::test::MemoryBeaconRecords& m_records;
    int m_tokens = 0;
};

// The stored record as JSON text, naming the owner and both contacts. Its peer names and keys have
// to match the ones the entry point grants and sends from.
std::string exitFuzzRecord() {
    const std::string salt = ulvox::base64Encode(ulvox::Bytes(16, 1));
    const std::string digest = ulvox::base64Encode(ulvox::Bytes(32, 2));
    return "[1,\"owner\",\"RecordRecordRecordRecord\",[\"Beacon\",[\"owner-peer\",\"" + kExitFuzzOwnerKey +
           "\"],[[\"owner-peer\",\"" + kExitFuzzOwnerKey + "\"],[\"sister-peer\",\"" + kExitFuzzSisterKey +
           "\"]]],[1,\"" + salt + "\",\"" + digest + "\"],[0,0,0]]";
}

}  // namespace

// Starts an active beacon from the stored record, then plays one operation per input byte: act,
// settle, and check what was sent and which state resulted. The model beside it (last challenge,
// its time, confirmedInTime) says what the beacon is permitted to do.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulvox::fuzz::quietApplication();
    ulvox::fuzz::FuzzInput input(data, size);
    ulvox::VirtualTimerFactory timers;
    ulvox::test::MemoryBeaconRecords records;
    records.data = exitFuzzRecord();
    ulvox::test::FakeBeaconPorts ports;
    ports.grant("owner-peer", kExitFuzzOwnerKey);
    ports.grant("sister-peer", kExitFuzzSisterKey);
    ExitFuzzAir air;
    ExitFuzzPorts recoveryPorts(air, timers, ports, records);
    {
        // The inner block ends the beacon objects before the timers, records, ports and air that
        // they were given.
        safety::BeaconMode mode(records, "owner", {});
        safety::BeaconParticipation participation(mode, ports);
        safety::BeaconRecovery recovery(recoveryPorts, timers, &participation);
        // The task stays in a variable while settle() runs the pending work; the record is loaded
        // before participation starts.
        auto loading = mode.load();
        ulvox::VirtualTimerFactory::settle();
        auto starting = participation.start();
        ulvox::VirtualTimerFactory::settle();
        // Without an active beacon at the start, the later checks on leaving beacon mode would
        // mean nothing.
        require(participation.active());
        const std::string ownerGrant = ports.permissions["owner-peer"].grant.token;
        // The third sender has the owner's peer id under the sister's key, so fromOwner has to
        // compare both the id and the key.
        const safety::BeaconRecoveryPort peers[] = {{"owner-peer", kExitFuzzOwnerKey, nullptr},
                                                    {"sister-peer", kExitFuzzSisterKey, nullptr},
                                                    {"owner-peer", kExitFuzzSisterKey, nullptr}};
        // What the beacon may have answered: the last challenge it sent and
        // when, and whether the owner confirmed it in time.
        std::optional<FindingControl> lastChallenge;
        std::chrono::milliseconds challengedAt{0};
        bool confirmedInTime = false;
        int ids = 0;
        std::optional<FindingControl> lastRequest;
        for (int step = 0; step < 64 && step < static_cast<int>(size); ++step) {
            const std::uint8_t op = input.byte();
            // The choice is 0 to 31 and serves twice: modulo 3 it picks the sender, and its bits
            // alter the message. Byte 193 is operation 1 with choice 24: from the owner, right
            // grant, last challenge and its id.
            const std::uint8_t choice = static_cast<std::uint8_t>(op >> 3);
            const safety::BeaconRecoveryPort& from = peers[choice % 3];
            const std::size_t sentBefore = air.sent.size();
            const bool fromOwner = from.peerId == "owner-peer" && from.fingerprint == kExitFuzzOwnerKey;
            switch (op & 7) {
                case 0: {
                    FindingControlFields fields;
                    fields.grant = (choice & 4) ? exitFuzzToken("other", 1) : ownerGrant;
                    // Bit 8 repeats the id of the last request, whoever sent that one; otherwise
                    // the counter makes a fresh id.
                    const std::string id =
                        (choice & 8) && lastRequest ? lastRequest->id() : exitFuzzToken("request", ++ids);
                    FindingControl request(id, FindingMethod::beaconExitRequest, (choice & 16) ? 4 : 3, fields);
                    lastRequest = request;
                    auto receiving = recovery.receive(from, request);
                    break;
                }
                case 1: {
                    FindingControlFields fields;
                    fields.grant = (choice & 4) ? exitFuzzToken("other", 1) : ownerGrant;
                    fields.challenge = (choice & 8) && lastChallenge ? *lastChallenge->challenge()
                                                                     : exitFuzzToken("guess", choice);
                    // Without bit 16 this is the newest id the counter made, which can still be
                    // the id of the challenge.
                    const std::string id =
                        (choice & 16) && lastChallenge ? lastChallenge->id() : exitFuzzToken("request", ids);
                    const FindingControl confirmation(id, FindingMethod::beaconExitConfirm, 3, fields);
                    // Compares the fields and not the choice bits, because a right id can also
                    // come from the counter. The limit is strict: 19 seconds after the challenge
                    // counts, 20 does not. It is set before receive(), which may already act on
                    // the message.
                    if (fromOwner && lastChallenge && air.linked && confirmation.id() == lastChallenge->id() &&
                        confirmation.grant() == lastChallenge->grant() &&
                        confirmation.challenge() == lastChallenge->challenge() &&
                        timers.now() - challengedAt < std::chrono::seconds(20)) {
                        confirmedInTime = true;
                    }
                    auto receiving = recovery.receive(from, confirmation);
                    break;
                }
                // Sends the beacon the two kinds of message that it sends itself. The checks below
                // let no challenge go out in reply.
                case 2: {
                    FindingControlFields fields;
                    fields.grant = ownerGrant;
                    fields.challenge = exitFuzzToken("guess", choice);
                    const FindingControl other(exitFuzzToken("request", ids),
                                               (choice & 1) ? FindingMethod::beaconExitAck
                                                            : FindingMethod::beaconExitChallenge,
                                               3, fields);
                    try {
                        auto receiving = recovery.receive(from, other);
                    } catch (const ulvox::FeatureAdmissionCancelled&) {
                    }
                    break;
                }
                // Moves 0 to 31 seconds, so one step can stay within the 20 second limit or pass
                // it, and several steps add up.
                case 3: timers.advance(std::chrono::seconds(choice)); break;
                case 4: air.linked = !air.linked; break;
                // Flips the held flag in place; ownerGrant keeps the token read at the start, so
                // later messages still carry it.
                case 5: *ports.permissions["owner-peer"].held = !*ports.permissions["owner-peer"].held; break;
                default: break;
            }
            // Lets the work this step started finish, so that its answers are in air.sent before
            // the checks.
            ulvox::VirtualTimerFactory::settle();
            for (std::size_t i = sentBefore; i < air.sent.size(); ++i) {
                const FindingControl& sent = air.sent[i];
                if (sent.method() == FindingMethod::beaconExitChallenge) {
                    // Only an owner's request is answered.
                    require(fromOwner && (op & 7) == 0);
                    // A new challenge clears confirmedInTime: a confirmation of an earlier
                    // challenge does not permit leaving on this one.
                    lastChallenge = sent;
                    challengedAt = timers.now();
                    confirmedInTime = false;
                } else {
                    require(sent.method() == FindingMethod::beaconExitAck);
                    require(confirmedInTime && !air.recordHeldAtAck);
                }
            }
            // Checked in one direction only: leaving needs a timely confirmation, but such a
            // confirmation need not lead to leaving, for instance while the permission is
            // withdrawn.
            if (mode.state() != safety::BeaconState::active) require(confirmedInTime);
            // After each step the record is gone exactly when the mode is ordinary.
            require(!records.data.has_value() == (mode.state() == safety::BeaconState::ordinary));
        }
        // Closes in the reverse order of construction, as recovery uses participation and
        // participation uses mode, and settles while all three still exist.
        auto closingRecovery = recovery.onClose();
        auto closingParticipation = participation.onClose();
        auto closingMode = mode.onClose();
        ulvox::VirtualTimerFactory::settle();
    }
    // Runs what the destructors may have left queued, while the timers, records, ports and air are
    // still alive.
    ulvox::VirtualTimerFactory::settle();
    return 0;
}
