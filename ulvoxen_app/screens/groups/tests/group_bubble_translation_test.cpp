// When a group message may still be translated: everything the test asks,
// each case changing one of them after the capture.
#include "ulvoxen_app/screens/groups/group_bubble_translation.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "ulvoxen_app/screens/groups/tests/group_bubble_test_records.h"

namespace ulvox {
namespace {

// Captures one translation check per case, sees it hold, alters a single thing in the world and
// compares the check's second answer with the expected one. The struct holds the state, and its
// ports read that state through this at the time of the call, so a change made after the capture
// reaches a check that already exists. For the same reason the world has to outlive the check and
// stay at its address, which the fresh local world in each turn of the loop provides.
struct TranslationWorld {
    std::shared_ptr<PrivateGroup> group = test::bubbleGroup();
    std::vector<std::shared_ptr<const PrivateGroup>> groups;
    bool permitted = true;
    std::set<std::string> blacklist;
    // Starts 1000 ms before the message's expiry of 2000, so the check holds at first. The expiry
    // case moves this to exactly 2000, which already counts as over.
    std::int64_t now = 1000;
    bool hidden = false;
    GroupEntryMap message = test::bubbleEntry("m1", "ben", 0, "Hola", {{"expires", Value(2000)}});

    TranslationWorld() {
        group->messages = {message};
        groups = {group};
    }
    // Puts the entry into a copy of the group, because the original object is the one handed to
    // the capture. Changing it in place would alter both sides of the comparison at once.
    void replace(GroupEntryMap entry) {
        auto copy = std::make_shared<PrivateGroup>(*group);
        copy->messages = {std::move(entry)};
        groups = {copy};
    }
    GroupTranslationPorts ports() {
        GroupTranslationPorts p;
        p.groups = [this] { return groups; };
        p.groupPermitted = [this](const PrivateGroup&) { return permitted; };
        p.blacklisted = [this](const std::string& author) { return blacklist.count(author) != 0; };
        p.nowMs = [this] { return now; };
        p.showsGroupMessage = [this](const PrivateGroup&, const ValueMap&) { return !hidden; };
        return p;
    }
};

TEST(GroupBubbleTranslationTest, AvailableWhileGroupAuthorAndPostStand) {
    struct Case {
        const char* name;
        std::function<void(TranslationWorld&)> change;
        bool holds;
    } cases[] = {
        {"nothing changed", [](TranslationWorld&) {}, true},
        {"a copy of the same post", [](TranslationWorld& w) {
             // Same id, author, time, text and expiry, but a new map in a new group object with
             // one more key. The check still holds, so it can rest neither on pointer identity nor
             // on the whole map being equal.
             w.replace(test::bubbleEntry("m1", "ben", 0, "Hola", {{"expires", Value(2000)}, {"read", Value(true)}}));
         }, true},
        {"another epoch", [](TranslationWorld& w) { w.groups = {test::bubbleGroup("Hikers", 2)}; }, false},
        {"group left", [](TranslationWorld& w) { w.groups.clear(); }, false},
        {"not permitted", [](TranslationWorld& w) { w.permitted = false; }, false},
        {"author blacklisted", [](TranslationWorld& w) { w.blacklist.insert("ben"); }, false},
        {"expired at this millisecond", [](TranslationWorld& w) { w.now = 2000; }, false},
        {"text changed", [](TranslationWorld& w) {
             // The id and the expiry stay the same here, so the text alone has to end the
             // availability.
             w.replace(test::bubbleEntry("m1", "ben", 0, "Adios", {{"expires", Value(2000)}}));
         }, false},
        {"no expiry", [](TranslationWorld& w) { w.replace(test::bubbleEntry("m1", "ben", 0, "Hola")); }, false},
        {"hidden by the policy", [](TranslationWorld& w) { w.hidden = true; }, false},
    };
    for (const auto& c : cases) {
        TranslationWorld world;
        const auto available = groupBubbleTranslationAvailability(world.ports(), world.group, world.message);
        // Has to hold before the change, or a case that expects false would pass without its
        // change having had any effect.
        ASSERT_TRUE(available()) << c.name;
        c.change(world);
        EXPECT_EQ(available(), c.holds) << c.name;
    }
}

}  // namespace
}  // namespace ulvox
