// The community page's hidden content names a hidden notice by its author
// and title, and leaves out one the board no longer shows; a hidden group
// message by its author name, else the member's name, else the group's.
#include <gtest/gtest.h>

#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/area/area_ports.h"
#include "ulvoxen_app/screens/area/tests/area_fakes.h"
#include "ulvoxen_app/screens/community/community_controller.h"
#include "ulvoxen_app/screens/testing/first_run_services.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/ports/group_screens_ports.h"
#include "ulvox_protocol/groups/private_group.h"

namespace ulvox {
namespace {

// Seeds a set of hidden ids in the stored preferences, gives a fake transport content with and
// without those ids, and checks the lines CommunityController makes by joining the two. Data is
// laid down in a fixed order: preferences are stored and reloaded, the transport is registered,
// the services are registered and settled, and the controller is attached last. The first test
// feeds area notices and the second group messages, so both kinds of content pass through the same
// hiddenEntries() call.
class HiddenContentTest : public test::ScreenFixture {};

// The transport's groups, and nothing else of the group screens' port.
class HeldGroups final : public GroupScreensTransport {
public:
    transport::TransportGroups& groupState() const override { return groups; }
    // The accessors these tests have no use for throw instead of returning a reference, because
    // there is no object here they could refer to.
    transport::TransportGroupEntries& groupEntries() const override { throw StateError("unused"); }
    transport::TransportGatherings& gatherings() const override { throw StateError("unused"); }
    PrivateGroupEngine& groupEngine() const override { throw StateError("unused"); }
    bool isAuthorizedContact(const std::string&) const override { return false; }
    bool hasVerifiedFingerprint(const std::string&, const std::string&) const override { return false; }
    QCoro::Task<void> resetPairing(std::string) override { co_return; }
    // Mutable because groupState() is const in the port and still hands out a non-const reference;
    // the test fills this object directly through setGroups().
    mutable transport::TransportGroups groups;
};

// A null authorName leaves the key out of the map instead of storing an empty string, which is how
// a message without a name of its own is made. The other three arguments are appended as given and
// must not be null.
GroupEntryMap groupMessage(const char* id, const char* author, const char* authorName, const char* text) {
    ValueMap message;
    message.append("id", id);
    message.append("author", author);
    if (authorName != nullptr) message.append("authorName", authorName);
    message.append("text", text);
    return std::make_shared<const ValueMap>(std::move(message));
}

TEST_F(HiddenContentTest, AHiddenNoticeIsNamedByItsAuthorAndTitle) {
    test::FirstRunServices services;
    services.preferences.stored.emplace(kCommunityTermsKey, std::int64_t{3});
    // Two ids are hidden but the area holds a notice for "n1" alone, so one line is expected, not
    // two.
    services.preferences.stored.emplace(kCommunityHiddenKey, std::vector<std::string>{"n1", "gone"});
    services.storedBirthDate() = "2000-01-01";
    run(services.preferences.reload());
    auto area = std::make_shared<test::FakeAreaTransport>();
    area->addNotice("n1", "Rosa", "Lost dog");
    graph().registerService<AreaScreensTransport>(area);
    services.registerOn(graph(), timers);
    settle();
    CommunityController community;
    community.attach(graph());
    const QVariantList lines = community.hiddenEntries();
    // Fatal, because at(0) below must not run on an empty list.
    ASSERT_EQ(lines.size(), 1);
    const QVariantMap line = lines.at(0).toMap();
    EXPECT_EQ(line.value(QStringLiteral("id")).toString().toStdString(), "n1");
    EXPECT_EQ(line.value(QStringLiteral("name")).toString().toStdString(), "Rosa");
    EXPECT_EQ(line.value(QStringLiteral("text")).toString().toStdString(), "Lost dog");
    EXPECT_TRUE(community.showHiddenContent());
}

TEST_F(HiddenContentTest, HiddenGroupMessagesAreNamedByAuthorNameThenMemberThenGroup) {
    test::FirstRunServices services;
    services.preferences.stored.emplace(kCommunityTermsKey, std::int64_t{3});
    services.preferences.stored.emplace(kCommunityHiddenKey, std::vector<std::string>{"m1", "m2", "m3"});
    services.storedBirthDate() = "2000-01-01";
    run(services.preferences.reload());
    auto held = std::make_shared<HeldGroups>();
    auto group = std::make_shared<PrivateGroup>(
        R"({"id":"g1","name":"Hikers","owner":"ben","epoch":1,"members":[{"id":"ben","name":"Ben"}]})", "sig");
    // One message for each step of the naming: "m1" carries its own name, which wins over the
    // member's "Ben"; "m2" has none and falls back to the member; "m3" has an author who is not in
    // the member list and falls back to the group, "Hikers". "m4" is not among the hidden ids and
    // must not appear.
    group->messages = {groupMessage("m1", "ben", "Benjamin", "With a name"), groupMessage("m2", "ben", nullptr, "A member"),
                       groupMessage("m3", "gone", nullptr, "Nobody known"), groupMessage("m4", "ben", nullptr, "Shown")};
    held->groups.setGroups({group});
    graph().registerService<GroupScreensTransport>(held);
    services.registerOn(graph(), timers);
    settle();
    CommunityController community;
    community.attach(graph());
    std::vector<std::string> named;
    // Each line is flattened to id:name:text, so the single comparison below checks count, order
    // and content together.
    for (const QVariant& line : community.hiddenEntries()) {
        const QVariantMap map = line.toMap();
        named.push_back(map.value(QStringLiteral("id")).toString().toStdString() + ":" +
                        map.value(QStringLiteral("name")).toString().toStdString() + ":" +
                        map.value(QStringLiteral("text")).toString().toStdString());
    }
    EXPECT_EQ(named, (std::vector<std::string>{"m1:Benjamin:With a name", "m2:Ben:A member", "m3:Hikers:Nobody known"}));
    // A muted member is named by the groups.
    EXPECT_EQ(community.authorName("ben"), std::optional<std::string>("Ben"));
}

}  // namespace
}  // namespace ulvox
