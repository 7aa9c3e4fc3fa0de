// Drives the transport's finding receiver as the dispatch and the beacon
// receive path hand it "finding" payloads: from the admitted contact, from
// a contact who is not admitted and from a blocked one, over no ingress, a
// Bluetooth ingress the transport owns, one it does not own, one over the
// local network and one that went stale, while the contact's floor,
// consent, fingerprints, block and the restriction change, the receiver
// detaches and attaches again, and it answers on the ports it was given.
// The transport's state is the finding tests' own scripted fakes.
//
// Whatever arrives, the receiver gets a control only from the admitted
// contact while it is allowed, a port with an ingress only for an ingress
// the transport opened it with and owns, every direct send lives at most
// the direct lifetime, and refusals are only the system's own errors.
//
// Input: records of an operation byte (bits 0-2: the operation, bits 3-7: a
// choice):
//   0 a payload: bits 0-1 of the choice the sender (the contact, one not
//     admitted, a blocked one, the contact again), bits 2-4 the ingress
//     (none, owned Bluetooth, unowned Bluetooth, the local network, owned
//     but stale, then none); a two-byte length and that many bytes of JSON
//   1 the same as 0 with the control of the method the choice names, as
//     the finding writers make it (no JSON read)
//   2 the receiver answers on the last port with the control of the method
//     the choice names
//   3 a change of the contact's state the choice picks, or back
//   4 the receiver detaches, or attaches again
//   5 the beacon radio is taken, let go, or made stale
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "fuzz/support/fuzz_application.h"
#include "fuzz/support/fuzz_support.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/transport_service/testing/finding_fakes.h"

namespace {

using ulvox::fuzz::require;

const std::string kFindingFuzzStranger = "contact-2";
const std::string kFindingFuzzBlocked = "contact-3";

// The transport's own refusals of a peer's controls; any other exception
// reaches the fuzzer.
template <typename Run>
void findingFuzzRefused(Run&& run) {
    try {
        run();
    } catch (const ulvox::Error&) {
    } catch (const ulvox::MessageAdmissionCancelled&) {
    }
}

void findingFuzzRun(QCoro::Task<void> task) {
    const auto result = ulvox::SharedResult<void>::fromTask(std::move(task));
    require(result.isFinished());
    if (result.isFailed()) std::rethrow_exception(result.error());
}

class FindingFuzzBed final : public ulvox::test::FindingFixture {
public:
    void TestBody() override {}

    FindingFuzzBed() {
        // The blocked one was a contact the user had verified; the service
        // answers that a blocked contact is off the floor.
        verified[kFindingFuzzBlocked] = ulvox::test::kFindingPrint;
        identities[kFindingFuzzBlocked] = ulvox::test::kFindingPrint;
        blocked.insert(kFindingFuzzBlocked);
        attach();
    }

    void attach() {
        detach = finding->attachFindingReceiver(
            [this](ulvox::transport::FindingContactPort port, ulvox::FindingControl control) -> QCoro::Task<void> {
                check(port);
                ports.push_back(port);
                if (ports.size() > 8) ports.erase(ports.begin());
                (void)control;
                co_return;
            });
    }

    void check(const ulvox::transport::FindingContactPort& port) const {
        require(port.peerId == ulvox::test::kFindingContact);
        require(finding->contactAllowed(port.peerId));
        require(port.fingerprint == ulvox::test::kFindingPrint);
        if (port.ingress) {
            require(finding->opensOwnIngress(port));
            require(ownedIngresses.contains(port.ingress->linkId));
            require(port.ingress->medium == ulvox::MeshLinkMedium::bluetooth);
        }
    }

    std::shared_ptr<const ulvox::MeshDirectIngress> via(int choice) {
        switch (choice) {
            case 1: return std::make_shared<ulvox::MeshDirectIngress>(ingress());
            case 2: return std::make_shared<ulvox::MeshDirectIngress>(ingress("ble:c:BB"));
            case 3:
                return std::make_shared<ulvox::MeshDirectIngress>(
                    ingress("lan:peer", ulvox::MeshLinkMedium::localNetwork));
            case 4: {
                auto stale = ingress();
                stale.current = [] { return false; };
                return std::make_shared<ulvox::MeshDirectIngress>(std::move(stale));
            }
            default: return nullptr;
        }
    }

    void deliver(std::uint8_t choice, ulvox::Value payload) {
        const std::string senders[] = {ulvox::test::kFindingContact, kFindingFuzzStranger, kFindingFuzzBlocked,
                                       ulvox::test::kFindingContact};
        findingFuzzRefused([&] {
            findingFuzzRun(
                finding->receiveFindingApplication(senders[choice & 3], std::move(payload), via((choice >> 2) & 7)));
        });
    }

    void change(std::uint8_t choice) {
        const std::string& contact = ulvox::test::kFindingContact;
        switch (choice % 8) {
            case 0:
                if (!floor.erase(contact)) floor.insert(contact);
                break;
            case 1:
                if (!beaconConsent.erase(contact)) beaconConsent.insert(contact);
                break;
            case 2:
                verified[contact] =
                    verified[contact] == ulvox::test::kFindingPrint ? std::string(64, 'e') : ulvox::test::kFindingPrint;
                break;
            case 3:
                // Blocking takes the contact off the floor, as the service
                // answers it.
                if (blocked.erase(contact)) {
                    floor.insert(contact);
                } else {
                    blocked.insert(contact);
                    floor.erase(contact);
                }
                break;
            case 4: restricted = !restricted; break;
            case 5: revision.verification += 1; break;
            case 6: ingressCurrent = !ingressCurrent; break;
            default: bluetooth = !bluetooth; break;
        }
    }

    std::function<QCoro::Task<void>()> detach;
    std::vector<ulvox::transport::FindingContactPort> ports;
};

ulvox::FindingControl findingFuzzControl(std::uint8_t choice) {
    return ulvox::test::findingControl(static_cast<ulvox::FindingMethod>(choice % ulvox::kFindingMethodCount));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulvox::fuzz::quietApplication();
    ulvox::fuzz::FuzzInput input(data, size);
    FindingFuzzBed bed;
    for (int step = 0; step < 256 && !input.rest().empty(); ++step) {
        const std::uint8_t operation = input.byte();
        const std::uint8_t choice = operation >> 3;
        switch (operation & 7) {
            case 0: {
                const std::size_t length = (static_cast<std::size_t>(input.byte()) << 8 | input.byte()) % 4097;
                const std::string text = input.text(length);
                std::optional<ulvox::Value> payload;
                ulvox::fuzz::refuseOnlyWithOwnErrors([&] { payload = ulvox::parseJson(text); });
                if (payload) bed.deliver(choice, std::move(*payload));
                break;
            }
            case 1: {
                // The writer refuses a method without the fields it needs.
                const std::uint8_t method = input.byte();
                std::optional<ulvox::Value> payload;
                ulvox::fuzz::refuseOnlyWithOwnErrors(
                    [&] { payload = ulvox::Value(findingFuzzControl(method).toJson()); });
                if (payload) bed.deliver(choice, std::move(*payload));
                break;
            }
            case 2:
                if (!bed.ports.empty()) {
                    const auto port = bed.ports.back();
                    findingFuzzRefused(
                        [&] { findingFuzzRun(port.send(findingFuzzControl(choice), [] { return true; })); });
                }
                break;
            case 3: bed.change(choice); break;
            case 4:
                if (bed.detach) {
                    findingFuzzRefused([&] { findingFuzzRun(bed.detach()); });
                    bed.detach = nullptr;
                } else {
                    findingFuzzRefused([&] { bed.attach(); });
                }
                break;
            default:
                switch (choice % 3) {
                    case 0: bed.beacon = std::make_shared<ulvox::test::ScriptedBeacon>(); break;
                    case 1: bed.beacon.reset(); break;
                    default:
                        if (bed.beacon) bed.beacon->current = !bed.beacon->current;
                        break;
                }
                break;
        }
        for (const auto& send : bed.direct) {
            require(send.lifetime <= std::chrono::microseconds(ulvox::transport::TransportFinding::kDirectLifetime));
        }
    }
    if (bed.detach) findingFuzzRefused([&] { findingFuzzRun(bed.detach()); });
    return 0;
}
