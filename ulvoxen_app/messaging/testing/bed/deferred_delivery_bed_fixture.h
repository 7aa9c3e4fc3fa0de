// The bed of delivery to absent contacts: whole messaging devices with real
// deferred stores, A and B out of radio range of each other and with no LAN
// between any devices, so that they pair through C. The promoted mesh
// sessions hand each side a lot of the other's prekeys, which each side
// issued into its own vault and accepted from the other, so either can
// later seal to the other while no session exists. Helpers read what the
// deferred stores and the histories hold.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_bed_fixture.h"

namespace ulvox::test {

class CountingPrekeyVault;

// A screen is attached on every device: pairing answers are its gestures.
class DeferredDeliveryBedTest : public MessagingBedTest {
protected:
    void SetUp() override;

    // Runs before the devices are built: later suites give them more.
    virtual void extendBed() {}

    std::string publicId(const std::string& name);
    // Whether `on` holds a lot of `peer`'s prekeys it may seal to now.
    bool holdsLot(const std::string& on, const std::string& peer);
    // What the device's deferred delivery holds, for a failure's message.
    std::string stores(const std::string& name);
    // A finds B through C and asks for it; B's user accepts; both promote.
    void pair();

    // Pairs A and B and waits until each holds a lot of the other's prekeys.
    void pairWithLots();
    // B leaves radio range: A stops hearing B through C, while A's session
    // with B stays open, for nothing tells A that B went away.
    void bLeaves();

    // The feature record `key` of `nameSpace` on `name`, as JSON.
    std::optional<Value> featureRecord(const std::string& name, const std::string& nameSpace, const std::string& key);
    // The sealed bytes A reserved for its text `uniqueId`; empty when none.
    Bytes reservedOnA(const std::string& uniqueId);
    // B's consumption proofs: message unique id to the digest it covers.
    std::map<std::string, std::string> proofsOnB();
    // The unique ids of the messages stored on `name` with the text.
    std::vector<std::string> storedWithText(const std::string& name, const std::string& text);

    std::map<std::string, std::shared_ptr<CountingPrekeyVault>> vaults;
};

}  // namespace ulvox::test
