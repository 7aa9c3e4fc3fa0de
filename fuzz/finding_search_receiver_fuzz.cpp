// Drives the searched device's search receiver as a seeking contact could:
// searches, stops and probes under tickets it holds or not, any sequence,
// over Bluetooth or not, with the native side ending or refusing to release
// its searches and time moving on. Whatever happens, the receiver holds at
// most 100 operations and 100 replies in flight for the contact, never more
// than one live accepted search of it, never answers a probe that did not
// come over Bluetooth, and closes with nothing left running.
//
// Input: records of an operation byte (bits 0-2: the operation, bits 3-7: a
// choice):
//   0 ask for a ticket (a permission query's challenge)
//   1 a search with the ticket the choice picks (or none), its sequence the
//     choice's top bits
//   2 a stop, likewise
//   3 a probe, likewise, over Bluetooth when the choice is odd
//   4 the native side ends the newest search
//   5 native releases are confirmed or not (choice bit 0)
//   6 time moves on by the choice in seconds
//   7 maintenance, or a clean-up retry
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>

#include "fuzz/support/fuzz_application.h"
#include "fuzz/support/fuzz_support.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_self_test_policy.h"
#include "ulvoxen_app/finding/search/finding_search_receiver.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace {

using ulvox::fuzz::require;
using namespace ulvox::finding;

const std::string kReceiverFuzzOwner(64, 'a');
const std::string kReceiverFuzzKey(64, 'b');

// Turns the Qt event loop until the task has ended, then hands back its value or throws its error
// again, so that the caller's catch clauses see it as if the call had been synchronous. The task
// must be able to end through event processing alone, as nothing in this loop gives up. For a void
// task the final branch is dropped at compile time.
template <typename T>
T receiverFuzzFinish(QCoro::Task<T> task) {
    const auto result = ulvox::SharedResult<T>::fromTask(std::move(task));
    while (!result.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (result.isFailed()) std::rethrow_exception(result.error());
    if constexpr (!std::is_void_v<T>) return result.value();
}

// Knows a single contact: "alice" has the same fingerprint that the ports below carry, and any
// other peer has none. Its access revision is the same default value on each call, so it never
// changes during a run.
class ReceiverFuzzDirectory final : public FindingContactDirectory {
public:
    std::optional<std::string> standingFingerprint(const std::string& peer) override {
        if (peer == "alice") return kReceiverFuzzKey;
        return std::nullopt;
    }
    FindingAccessRevision accessRevision(const std::string&) override { return {}; }
};

// Drops what is reported, so an error the receiver reports in the background doesn't end the run.
// Only a failed check or an exception that escapes does.
class ReceiverFuzzReporter final : public FindingErrorReporter {
public:
    void report(std::exception_ptr) noexcept override {}
};

class ReceiverFuzzNative final : public FindingSearchNative {
public:
    bool current() override { return !retired && !ended; }
    ulvox::SharedResult<void> prepare() override { return ulvox::SharedResult<void>::completed(); }
    ulvox::SharedResult<void> renew() override { return ulvox::SharedResult<void>::completed(); }
    void retire() override { retired = true; }
    // Reads the flag when the close runs, not when the search was reserved. The flag is shared
    // with the ports, so operation 5 also changes the answer of searches reserved earlier.
    QCoro::Task<bool> close() override { co_return *confirm; }
    bool retired = false;
    bool ended = false;
    std::shared_ptr<bool> confirm;
    // The callback handed over at reservation. Operation 4 calls it to play the native side ending
    // the search.
    std::function<void()> end;
};

class ReceiverFuzzPorts final : public FindingSearchReceiverPorts {
public:
    bool ownershipHeld() override { return true; }
    bool canSearch() override { return true; }
    FindingAccessRevision accessRevision(const std::string&) override { return {}; }
    // Appends each new native search, so the back of the list is the newest, which operation 4
    // relies on. Past 256 entries the oldest leaves the list, but lives on while someone else
    // still holds its pointer.
    std::shared_ptr<FindingSearchNative> reserveSearch(std::shared_ptr<FindingSearchWork>,
                                                       std::function<void()> ended) override {
        auto native = std::make_shared<ReceiverFuzzNative>();
        native->confirm = confirm;
        native->end = std::move(ended);
        natives.push_back(native);
        if (natives.size() > 256) natives.erase(natives.begin());
        return native;
    }
    std::shared_ptr<FindingSeekerRadio> openRole(const FindingContactPort&, std::function<bool()>) override {
        return nullptr;
    }
    std::shared_ptr<bool> confirm = std::make_shared<bool>(true);
    std::vector<std::shared_ptr<ReceiverFuzzNative>> natives;
};

// One history and one granted permission for the whole run.
struct ReceiverFuzzWorld {
    // The members are already built here, so the body can open the database, wait for the
    // repository to be ready and then grant "alice" the permission that each input reads.
    ReceiverFuzzWorld() {
        receiverFuzzFinish(database.open());
        receiverFuzzFinish(ulvox::SharedResult<void>(repository.ready()).wait({}));
        receiverFuzzFinish(repository.setAllowed("alice", true, [] { return true; }));
    }
    // Declaration order matters: the store is built from the database, and the repository from the
    // directory and the store.
    ReceiverFuzzDirectory directory;
    ulvox::DatabaseService database{ulvox::HistoryDatabaseOptions{.configure = {}, .path = ":memory:"}};
    ulvox::FeatureStore store{database};
    FindingPermissionRepository repository{directory, [] { return true; }, kReceiverFuzzOwner, store};
};

// Built on the first call and never deleted, so no database teardown runs while the process exits.
// Later inputs share it, so the permission is granted only once.
ReceiverFuzzWorld& receiverFuzzWorld() {
    static ReceiverFuzzWorld* world = new ReceiverFuzzWorld();
    return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Comes before the world is built, because building it already turns the event loop.
    ulvox::fuzz::quietApplication();
    auto& world = receiverFuzzWorld();
    ulvox::fuzz::FuzzInput input(data, size);
    const auto permission = world.repository.permissionOf("alice");
    require(permission != nullptr);

    // The clock, reporter, ports and list of sent controls are declared before the receiver, which
    // reaches them by reference, so they outlive it.
    ulvox::ProtocolTime now{std::chrono::seconds(1767225600)};
    ReceiverFuzzReporter reporter;
    ReceiverFuzzPorts ports;
    std::vector<ulvox::FindingControl> sent;
    auto receiver = std::make_unique<FindingSearchReceiver>(ports, world.repository, [&now] { return now; }, reporter);
    std::vector<std::string> tickets;
    int queries = 0;
    auto port = [&sent](bool bluetooth) {
        FindingContactPort out;
        out.peerId = "alice";
        out.fingerprint = kReceiverFuzzKey;
        out.allowed = [] { return true; };
        // The body has no co_await, so it ends within the call and doesn't touch its captures
        // after the function object is gone. Adding a suspension point would break that.
        out.send = [&sent, bluetooth](ulvox::FindingControl control, std::function<bool()> current) -> QCoro::Task<void> {
            if (current && !current()) co_return;
            // The medium is fixed when the port is made, so a probe reply sent through a port
            // without Bluetooth fails here, even if it is sent in a later step.
            require(control.method() != ulvox::FindingMethod::probeReply || bluetooth);
            if (sent.size() > 512) sent.clear();
            sent.push_back(std::move(control));
            co_return;
        };
        // Only a Bluetooth port gets this direct ingress; the other kind differs from it in
        // nothing else but the flag its send captured.
        if (bluetooth) {
            ulvox::MeshDirectIngress ingress;
            ingress.peer = "alice";
            ingress.linkId = "ble:alice";
            ingress.medium = ulvox::MeshLinkMedium::bluetooth;
            ingress.current = [] { return true; };
            out.ingress = ingress;
        }
        return out;
    };

    // A step takes one byte, so at most the first 200 bytes of an input count.
    for (int steps = 0; steps < 200 && !input.rest().empty(); ++steps) {
        const int op = input.byte();
        // Gives 0 to 31. Byte 41 is binary 00101 001: operation 1, a search, with choice 5, which
        // means ticket index 1 and sequence 1.
        const int choice = op >> 3;
        // The low two bits pick the ticket: 3 means one that was never issued, 0 to 2 count from
        // the newest and wrap round when fewer are held. With two tickets, 2 picks the newest
        // again.
        const auto idOf = [&]() -> std::string {
            if (tickets.empty() || (choice & 3) == 3) return "UnknownUnknownUnknown000";
            return tickets[static_cast<std::size_t>(choice & 3) % tickets.size()];
        };
        const auto controlOf = [&](ulvox::FindingMethod method) {
            ulvox::FindingControlFields fields;
            fields.grant = permission->grant();
            // The remaining three bits give 0 to 7, so sequences often repeat or go backwards.
            fields.sequence = choice >> 2;
            if (method == ulvox::FindingMethod::probe) fields.challenge = "ProbeProbeProbeProbePro0";
            return ulvox::FindingControl(idOf(), method, permission->revision(), fields);
        };
        // Controls are built inside the try as well, so a refusal by their constructor counts like
        // one by the receiver. The four kinds caught below are accepted refusals, and the checks
        // after them still run; any other exception escapes and fails the run.
        try {
            switch (op & 7) {
                case 0: {
                    // The text has 25 characters and the next line keeps the last 24. The final
                    // digit wraps, so the eleventh query repeats the first one's id.
                    std::string id = "Query" + std::string(19, '0') + std::to_string(++queries % 10);
                    id = id.substr(id.size() - 24);
                    if (auto token = receiver->challenge(port(false), ulvox::FindingControl(id, ulvox::FindingMethod::query, 0),
                                                         *permission)) {
                        tickets.insert(tickets.begin(), *token);
                        if (tickets.size() > 4) tickets.pop_back();
                    }
                    break;
                }
                case 1:
                    receiverFuzzFinish(receiver->receive(port(false), controlOf(ulvox::FindingMethod::search)));
                    break;
                case 2:
                    receiverFuzzFinish(receiver->receive(port(false), controlOf(ulvox::FindingMethod::stop)));
                    break;
                case 3:
                    receiverFuzzFinish(receiver->receive(port((choice & 1) != 0), controlOf(ulvox::FindingMethod::probe)));
                    break;
                case 4:
                    // The native search stays in the list, so a repeated operation 4 calls the
                    // same callback again, possibly for a search that is already over.
                    if (!ports.natives.empty() && ports.natives.back()->end) ports.natives.back()->end();
                    break;
                case 5:
                    *ports.confirm = (choice & 1) == 0;
                    break;
                case 6:
                    // Time stands still for choice 0 and never goes back.
                    now += std::chrono::seconds(choice);
                    break;
                default:
                    if ((choice & 1) != 0) {
                        receiverFuzzFinish(receiver->retryCleanup());
                    } else {
                        receiver->maintain();
                    }
                    break;
            }
        } catch (const ulvox::StateError&) {
        } catch (const ulvox::FormatError&) {
        } catch (const ulvox::ArgumentError&) {
        } catch (const ulvox::FeatureAdmissionCancelled&) {
        }
        // Lets work that is already due run first, so the counts below describe a settled
        // receiver. Each receive was waited for, hence none may be in flight.
        ulvox::VirtualTimerFactory::settle();
        require(receiver->heldOperations() <= FindingSearchReceiver::kPerContactLimit);
        require(receiver->repliesInFlight() <= FindingSearchReceiver::kPerContactLimit);
        require(receiver->receivesInFlight() == 0);
        require(receiver->activeSearches().size() <= 1);
    }
    *ports.confirm = true;
    // Releases are confirmed again by now, so a native close answers true. This runs outside the
    // try, so any error from closing fails the run.
    receiverFuzzFinish(receiver->close());
    ulvox::VirtualTimerFactory::settle();
    // Destroyed only after the loop has settled, while the clock, ports and reporter it refers to
    // still exist.
    receiver.reset();
    return 0;
}
