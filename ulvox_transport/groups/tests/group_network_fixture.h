// A network of devices whose first device owns a group that every other
// device joined, with writers of group packets signed by any device.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "test_support/async_test.h"
#include "ulvox_protocol/json.h"
#include "ulvox_transport/groups/testing/group_network.h"

namespace ulvox::test {

// Tests call form() first: it fills the network and sets groupId, which group() and post() then
// use. Device 0 is the owner, and indexes passed to the helpers are device indexes in the order of
// adding.
class GroupNetworkFixture : public ::testing::Test {
public:
    static constexpr std::chrono::milliseconds kLimit{60'000};

    // Expects an empty network, since devices are brought up from index 0. The first settle
    // carries the invitations out, so that each device has a group to decide on; the second
    // spreads the decisions.
    void form(std::size_t devices) {
        for (std::size_t i = 0; i < devices; ++i) network.addDevice();
        for (std::size_t i = 0; i < devices; ++i) runTask(network.bringUp(i), kLimit);
        std::vector<PeerProfile> members;
        for (std::size_t i = 1; i < devices; ++i) members.push_back(network.device(i).profile);
        groupId = runTask(network.engine(0).create("Friends", members), kLimit)->id();
        runTask(network.settle(), kLimit);
        for (std::size_t i = 1; i < devices; ++i) runTask(network.engine(i).decide(groupId, true), kLimit);
        runTask(network.settle(), kLimit);
    }

    void TearDown() override { runTask(network.closeAll(), kLimit); }

    GroupRecord group(std::size_t device) const {
        // The cast is needed because engine() is called from a const method. A device without the
        // group gives null, and otherwise the caller gets its own copy of the record handle.
        const GroupRecord* found = const_cast<GroupNetwork&>(network).engine(device).state().tables.groups.find(groupId);
        return found == nullptr ? nullptr : *found;
    }

    // {"body": text, "signature"} signed by the device, as bytes.
    Bytes packet(std::size_t signer, const ValueMap& body) {
        const std::string text = toJsonText(Value(body));
        // The signature covers the exact text placed in "body". The body travels as a string
        // inside the outer object, so a reader can check those same characters without serializing
        // the map again.
        ValueMap outer{{"body", text}, {"signature", network.device(signer).identity->sign(text)}};
        const std::string bytes = toJsonText(Value(outer));
        return Bytes(bytes.begin(), bytes.end());
    }

    QCoro::Task<std::string> post(std::size_t device, std::string text) {
        GroupPostRequest request;
        request.groupId = groupId;
        request.text = std::move(text);
        auto posting = network.engine(device).post(std::move(request));
        std::string id = co_await posting;
        co_return id;
    }

    std::string publicId(std::size_t device) { return network.device(device).identity->id(); }
    const PeerProfile& profile(std::size_t device) { return network.device(device).profile; }

    GroupNetwork network{7};
    std::string groupId;
};

}  // namespace ulvox::test
