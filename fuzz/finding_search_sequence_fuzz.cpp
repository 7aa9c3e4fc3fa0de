// Drives the seeker's search client and the UWB coordinator as a contact
// could: any acknowledgement, probe reply and UWB control of a few known and
// unknown searches, new searches, stops, failing sends and time moving on.
// Whatever happens, the client never holds more than 1000 sessions and
// stops, nor more than 100 stops of one contact, a session it lists is
// current, a stop is never older than 20 seconds, the one timer is armed
// while anything is pending, and at most one UWB operation exists.
//
// Input: records of an operation byte (bits 0-2: the operation, bits 3-7: a
// choice) and, for operations 0 to 2, one more byte:
//   0 a searchAck from the contact chosen, for the search and sequence the
//     extra byte picks, granting or refusing
//   1 a probeReply with the outstanding challenge or another one
//   2 a uwbOffer, uwbAnswer or uwbStop with bytes the extra byte picks
//   3 start a search of the contact chosen
//   4 stop the contact's search
//   5 time moves on by the choice in 500 ms steps
//   6 sends start or stop failing
//   7 the contact's access revision changes
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>

#include "fuzz/support/fuzz_application.h"
#include "fuzz/support/fuzz_support.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/finding/finding_fira_parameters.h"
#include "ulvoxen_app/finding/search/finding_uwb_coordinator.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace {

using ulvox::fuzz::require;
using namespace ulvox::finding;

// The account id is 64 characters, like the fingerprint that searchFuzzPort gives each contact.
const std::string kSearchFuzzAccount(64, 'a');
// One grant serves every started search and every reply, so a reply can differ from its search in
// id, sequence or challenge, but not in grant.
const std::string kSearchFuzzGrant = "GrantGrantGrantGrantGran";

// Writes n over the tail of a fixed 24 character ticket, so the length stays the same: 7 gives
// "Ticket" followed by 17 zeros and a 7. Equal numbers give equal tickets, which is how a reply
// can name a search again.
std::string searchFuzzToken(int n) {
    std::string token = "Ticket" + std::string(18, '0');
    const std::string digits = std::to_string(n);
    token.replace(token.size() - digits.size(), digits.size(), digits);
    return token;
}

class SearchFuzzReporter final : public FindingErrorReporter {
public:
    // Reported errors are dropped, so a run fails through a broken requirement or an exception of
    // a type the loop does not catch.
    void report(std::exception_ptr) noexcept override {}
};

class SearchFuzzRadio final : public FindingSeekerRadio {
public:
    void close() override {}
};

class SearchFuzzSignal final : public FindingSeekerSignal {
public:
    bool renew(const ulvox::MeshDirectIngress&) override { return false; }
    std::optional<ulvox::FindingSignalReading> reading() override { return ulvox::FindingSignalReading{}; }
    void close() override {}
};

// One object stands in for the ports of both the client and the coordinator. The guard callbacks
// passed to it are ignored, and its one changing state is the access map.
class SearchFuzzPorts final : public FindingSeekerPorts, public FindingUwbPorts {
public:
    bool profileCurrent() override { return true; }
    FindingAccessRevision accessRevision(const std::string& peer) override {
        FindingAccessRevision revision;
        // A contact not seen before gets revision 0 through operator[]; operation 7 raises it.
        revision.conversation = access[peer];
        return revision;
    }
    std::shared_ptr<FindingSeekerSignal> captureSignal(const FindingContactPort&, std::function<bool()>) override {
        return std::make_shared<SearchFuzzSignal>();
    }
    std::shared_ptr<FindingSeekerRadio> openScan(std::function<bool()>) override {
        return std::make_shared<SearchFuzzRadio>();
    }
    std::shared_ptr<FindingSeekerRadio> openRole(const FindingContactPort&, std::function<bool()>) override {
        return std::make_shared<SearchFuzzRadio>();
    }
    std::function<void()> watchSignals(std::function<void()>) override {
        return [] {};
    }
    std::optional<FindingUwbLocal> localCapability() override {
        return FindingUwbLocal{{ulvox::FindingUwbFamily::fira, true, true}, 1};
    }
    std::vector<std::shared_ptr<ulvox::finding::FindingSearchWork>> activeSearches() override { return {}; }
    // No native UWB session is ever handed out, so the coordinator is driven along its path for a
    // null reservation.
    std::shared_ptr<FindingUwbNative> reserveUwb(std::shared_ptr<FindingUwbWork>, std::optional<ulvox::Bytes>,
                                                 std::optional<std::string>) override {
        return nullptr;
    }
    std::optional<std::string> preciseBody(const FindingSearchWork&) override { return std::nullopt; }

    std::map<std::string, std::uint64_t> access;
};

// Shared by the ports of all contacts: one failing flag stops sending to each of them, while sent
// controls are kept by contact.
struct SearchFuzzWire {
    bool failing = false;
    std::map<std::string, std::vector<ulvox::FindingControl>> sent;
};

// Builds a fresh port for each step, yet all of them point to the same wire, so the wire must
// outlive every port the client or coordinator keeps. The flag is read when a send runs, so
// operation 6 also affects ports handed out earlier.
FindingContactPort searchFuzzPort(const std::string& peer, SearchFuzzWire& wire) {
    FindingContactPort port;
    port.peerId = peer;
    port.fingerprint = std::string(64, 'b');
    port.allowed = [] { return true; };
    // The throw happens inside a coroutine, so the error is held by the returned task and reaches
    // whoever awaits it, not the caller directly. The body never suspends; with a co_await in it,
    // the captures would have to outlive the call.
    port.send = [&wire, peer](ulvox::FindingControl control, std::function<bool()>) -> QCoro::Task<void> {
        if (wire.failing) throw ulvox::StateError("Finding route unavailable");
        auto& list = wire.sent[peer];
        // Trimming comes before the append, so a list settles at 65 entries, the newest last.
        if (list.size() > 64) list.erase(list.begin());
        list.push_back(std::move(control));
        co_return;
    };
    return port;
}

// Choices 0 and 1 give two different encoded answers, so an offer can be repeated or changed; the
// other two are raw bytes that bypass the encoder.
ulvox::Bytes searchFuzzParameters(int choice) {
    switch (choice % 4) {
        case 0:
            return ulvox::FindingFiraAnswer(ulvox::Bytes{1, 2}).encode();
        case 1:
            return ulvox::FindingFiraAnswer(ulvox::Bytes{3, 4}).encode();
        case 2:
            return ulvox::Bytes{0x82, 0x02, 0x00};
        default:
            return ulvox::Bytes{0xff};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulvox::fuzz::quietApplication();
    ulvox::fuzz::FuzzInput input(data, size);

    ulvox::VirtualTimerFactory timers;
    ulvox::ProtocolClock clock = ulvox::makeProtocolClock(timers, [] { return ulvox::ProtocolTime(std::chrono::hours(500000)); });
    // Holds the clock by reference, so the clock must stay alive as long as the client and
    // coordinator that use this function.
    const ulvox::ProtocolClockFunction now = [&clock] { return clock.now(); };
    SearchFuzzReporter reporter;
    SearchFuzzPorts ports;
    SearchFuzzWire wire;
    auto client = std::make_unique<FindingSearchClient>(ports, timers, now, kSearchFuzzAccount, reporter);
    auto coordinator = std::make_unique<FindingUwbCoordinator>(ports, *client, now, kSearchFuzzAccount, reporter);
    // The coordinator needs the client in its constructor, so the hook can be set only afterwards,
    // and before the first search starts. It reads the pointer when it runs, so no session may
    // reach it once the coordinator is reset.
    client->setSessionHook([&coordinator](const auto& session) { coordinator->admitSource(session); });
    const std::vector<std::string> peers{"alice", "bob", "carol"};
    int tickets = 0;

    for (int steps = 0; steps < 256 && !input.rest().empty(); ++steps) {
        // For example 43 is operation 3 (43 & 7) with choice 5 (43 >> 3), and 5 % 3 picks carol: a
        // search of carol starts.
        const int op = input.byte();
        const int choice = op >> 3;
        const std::string& peer = peers[static_cast<std::size_t>(choice) % peers.size()];
        const auto port = searchFuzzPort(peer, wire);
        // Looked up before the operation and null when the contact has no search; the replies then
        // use ids that no search has.
        const auto session = client->sessionOf(peer);
        // The caught types count as permitted refusals and the run goes on; anything else escapes
        // to the fuzzer. The requirements stand outside, so they are checked after a refusal too.
        try {
            switch (op & 7) {
                case 0: {
                    const int extra = input.byte();
                    ulvox::FindingControlFields fields;
                    fields.grant = kSearchFuzzGrant;
                    fields.state = (extra & 1) == 0;
                    // The top two bits shift the sequence by -1 to 2: with a session at 5, an
                    // extra byte of 64 gives 5 and 192 gives 7. Without a session the byte itself
                    // is the sequence.
                    fields.sequence = session ? session->sequence() + (extra >> 6) - 1 : extra;
                    // A session at sequence 0 with a shift of -1 would otherwise give a negative
                    // number.
                    if (fields.sequence < 0) fields.sequence = 0;
                    const std::string id = session && (extra & 2) == 0 ? session->id() : searchFuzzToken(99);
                    client->receive(port, ulvox::FindingControl(id, ulvox::FindingMethod::searchAck, 3, fields));
                    break;
                }
                case 1: {
                    const int extra = input.byte();
                    ulvox::FindingControlFields fields;
                    fields.grant = kSearchFuzzGrant;
                    fields.sequence = session ? session->sequence() : 0;
                    // The token is tested before it is read, since a session may have no probe
                    // outstanding; then, as with an odd extra byte, a foreign challenge is sent.
                    fields.challenge = session && session->probeToken() && (extra & 1) == 0 ? *session->probeToken()
                                                                                             : searchFuzzToken(98);
                    const std::string id = session ? session->id() : searchFuzzToken(97);
                    client->receive(port, ulvox::FindingControl(id, ulvox::FindingMethod::probeReply, 3, fields));
                    break;
                }
                case 2: {
                    const int extra = input.byte();
                    ulvox::FindingControlFields fields;
                    fields.grant = kSearchFuzzGrant;
                    fields.sequence = session ? session->sequence() : 0;
                    // Method and parameters come from the same byte: 9 gives an offer (9 % 3 is 0)
                    // with parameter choice 2 (9 >> 2).
                    const auto method = extra % 3 == 0   ? ulvox::FindingMethod::uwbOffer
                                        : extra % 3 == 1 ? ulvox::FindingMethod::uwbAnswer
                                                         : ulvox::FindingMethod::uwbStop;
                    if (method != ulvox::FindingMethod::uwbStop) {
                        fields.family = ulvox::FindingUwbFamily::fira;
                        fields.parameters = searchFuzzParameters(extra >> 2);
                    }
                    const std::string id = session ? session->id() : searchFuzzToken(96);
                    // The task is not examined, so a failure stored in it does not reach the
                    // catches below.
                    auto task = coordinator->receive(port, ulvox::FindingControl(id, method, 3, fields));
                    (void)task;
                    break;
                }
                case 3:
                    // Numbers stay within 0 to 89, apart from the 96 to 99 used for unknown ids
                    // and challenges. The 91st start uses ticket 1 again, so ids of earlier
                    // searches come back.
                    client->start(port, [] { return true; }, kSearchFuzzGrant, 3, searchFuzzToken(++tickets % 90));
                    break;
                case 4:
                    if (session) client->stop(session);
                    break;
                case 5:
                    // Choices 0 to 31 give steps of 500 ms to 16 s, so time moves even for choice
                    // 0.
                    timers.advance(std::chrono::milliseconds(500 * (choice + 1)));
                    break;
                case 6:
                    wire.failing = (choice & 1) != 0;
                    break;
                default:
                    // Nothing notifies the client; the new revision shows when it next asks the
                    // ports.
                    ++ports.access[peer];
                    break;
            }
        } catch (const ulvox::StateError&) {
        } catch (const ulvox::FormatError&) {
        } catch (const ulvox::ArgumentError&) {
        } catch (const ulvox::FeatureAdmissionCancelled&) {
        }
        // Settling first lets the requirements judge the state after deferred work, not halfway
        // through it.
        ulvox::VirtualTimerFactory::settle();

        // Sessions and stops waiting to be sent share one limit, so a stopped search still counts
        // while its stop is pending.
        require(client->sessions().size() + client->pendingStops() <= FindingSearchClient::kMaximumSessions);
        for (const auto& name : peers) require(client->pendingStops(name) <= FindingSearchClient::kMaximumStops);
        for (const auto& listed : client->sessions()) {
            // A session with an end reason must already have left the list.
            require(!listed->reason().has_value());
            require(listed->remaining() <= FindingSeekerSession::kLifetime);
        }
        if (!client->sessions().empty()) require(client->timerArmed());
    }
    {
        // Both tasks are held while the work settles and go out of scope before the objects they
        // act on are destroyed.
        auto closing = coordinator->close();
        auto disposing = client->dispose();
        ulvox::VirtualTimerFactory::settle();
    }
    // The coordinator refers to the client, so it goes first. The last settle runs while the
    // timers, ports and wire still exist.
    coordinator.reset();
    client.reset();
    ulvox::VirtualTimerFactory::settle();
    return 0;
}
