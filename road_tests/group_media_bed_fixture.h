// Three devices of the bed, A, B and C, each with a group media service of
// the test's own making over its transport: their group formed and joined
// over direct sessions, the posts' statuses as A's engine holds them, and
// the awaits that pump the bed while a service's task runs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/groups/group_media_parcel.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvoxen_app/groups/group_media_service.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_devices.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {

// `Device` holds at least `std::shared_ptr<GroupMediaService> service`.
template <typename Device>
class GroupMediaBedFixture : public ::testing::Test {
protected:
    void SetUp() override {
        giveConnectionRegistries(bed);
        prepareBed();
        bed.addDevices(names);
        for (std::size_t a = 0; a < names.size(); ++a) {
            for (std::size_t b = a + 1; b < names.size(); ++b) bed.setInRange(names[a], names[b], false);
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            bed.start(bed.device(names[i]));
            startService(i);
        }
    }

    void TearDown() override {
        for (std::size_t i = 0; i < names.size(); ++i) closeService(i);
        bed.shutdownAll();
    }

    // What the bed needs before its devices are added.
    virtual void prepareBed() {}
    virtual void startService(std::size_t index) = 0;
    // After the service of `index` has closed and been dropped.
    virtual void serviceClosed(std::size_t) {}

    void closeService(std::size_t index) {
        if (!devices[index].service) return;
        awaitOn(devices[index].service->onClose());
        devices[index].service.reset();
        serviceClosed(index);
    }

    template <typename T>
    T awaitOn(QCoro::Task<T> task) {
        using namespace std::chrono_literals;
        auto running = SharedResult<T>::fromTask(std::move(task));
        EXPECT_TRUE(bed.pumpUntil([&running] { return running.isFinished(); }, 60s));
        if constexpr (std::is_void_v<T>) {
            running.value();
        } else {
            return running.value();
        }
    }

    PrivateGroupEngine& engine(std::size_t index) { return bed.device(names[index]).transport().groupEngine(); }
    transport::TransportService& transport(std::size_t index) { return bed.device(names[index]).transport(); }
    std::string id(std::size_t index) { return bed.device(names[index]).identity().id(); }
    GroupMediaService& service(std::size_t index) { return *devices[index].service; }

    GroupRecord groupOn(std::size_t index) {
        for (const auto& group : engine(index).groups()) {
            if (group->id() == groupId) return group;
        }
        return nullptr;
    }

    // A creates "Friends" with B and C once every pair has a secure session,
    // and both accept it.
    void formGroup() {
        using namespace std::chrono_literals;
        ASSERT_TRUE(bed.advanceUntil(
            [&] {
                for (std::size_t i = 1; i < names.size(); ++i) {
                    if (!transport(0).isSecureReady(id(i)) || !transport(i).isSecureReady(id(0))) return false;
                }
                return true;
            },
            120s));
        std::vector<PeerProfile> members;
        for (const PeerProfile& contact : engine(0).inputs().groupContacts()) {
            if (contact.id == id(1) || contact.id == id(2)) members.push_back(contact);
        }
        ASSERT_EQ(members.size(), 2U);
        groupId = bed.run(engine(0).create("Friends", members))->id();
        for (std::size_t i = 1; i < names.size(); ++i) {
            ASSERT_TRUE(bed.advanceUntil([&] { return groupOn(i) != nullptr; }, 120s));
            bed.run(engine(i).decide(groupId, true));
        }
        ASSERT_TRUE(bed.advanceUntil(
            [&] {
                for (std::size_t i = 0; i < names.size(); ++i) {
                    const GroupRecord group = groupOn(i);
                    if (!group || group->joined.size() != names.size()) return false;
                }
                return true;
            },
            120s));
    }

    // The post's attachment status for `member` as A's engine holds it.
    std::string attachmentStatus(const std::string& postId, std::size_t member) {
        const GroupRecord group = groupOn(0);
        for (const auto& entry : group ? group->messages : std::vector<GroupEntryMap>{}) {
            if (entry->get("id").asText() == postId) {
                const Value& status = entry->get("attachmentStatus").asMap().get(id(member));
                return status.isText() ? status.asText() : std::string();
            }
        }
        return {};
    }

    // The header of a block of A's post for `recipient`.
    GroupMediaHeader blockHeader(const std::string& postId, std::size_t recipient) {
        GroupMediaHeader::Fields fields;
        fields.groupId = groupId;
        fields.epoch = groupOn(0)->epoch();
        fields.sender = id(0);
        fields.recipient = id(recipient);
        fields.postId = postId;
        fields.kind = "block";
        return GroupMediaHeader(fields);
    }

    TransportTestbed bed;
    std::vector<std::string> names{"A", "B", "C"};
    Device devices[3];
    std::string groupId;
};

}  // namespace ulvox::test
