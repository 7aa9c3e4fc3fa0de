// The rules of the conversation list: the order of its rows, what a search
// keeps, when the search field shows and which empty state stands in.
#include "ulvoxen_app/screens/people/conversation_entries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ulvox {
namespace {

Device person(std::string id, std::string name, std::int64_t age = 0) {
    Device device;
    device.id = std::move(id);
    device.username = std::move(name);
    device.age = age;
    return device;
}

// With a time given, the group gets one visible message of that time, and this is where its
// activity in the sort comes from. Without one it has no message and sorts as a row without
// activity. It is accepted by default, since a group still pending makes no row.
ConversationGroup group(std::string id, std::string name, std::optional<std::int64_t> time = std::nullopt) {
    ConversationGroup joined;
    joined.id = std::move(id);
    joined.name = std::move(name);
    joined.accepted = true;
    if (time) joined.visibleMessages.push_back({QStringLiteral("hi"), time, "b", false, std::nullopt});
    return joined;
}

std::vector<std::string> keysOf(const std::vector<ConversationEntry>& entries) {
    std::vector<std::string> keys;
    for (const auto& entry : entries) keys.push_back(entry.key());
    return keys;
}

TEST(ConversationEntriesTest, SortOrder) {
    struct Case {
        const char* name;
        ConversationSources sources;
        std::vector<std::string> expected;
    };
    std::vector<Case> cases;
    {
        // d4 (50) and d2 (10) lead by activity. d3 "Ana" and d1 "ana" have none and their names
        // are equal once case is folded, so the identifier decides and d1 comes before d3.
        Case c{"most recent first, then name, then identifier", {}, {}};
        c.sources.conversationDevices = {person("d3", "Ana"), person("d1", "ana"), person("d2", "Bo"),
                                         person("d4", "Cy")};
        c.sources.lastActivity = {{"d4", 50}, {"d2", 10}};
        c.expected = {"contact-d4", "contact-d2", "contact-d1", "contact-d3"};
        cases.push_back(c);
    }
    {
        // Activity (7) and name ("Team") are equal, so the bare identifiers are compared and "g"
        // precedes "m". Comparing the row keys would give the opposite order, because "contact-m"
        // sorts before "group-card-g".
        Case c{"a group and a person with the same activity and name by identifier", {}, {}};
        c.sources.conversationDevices = {person("m", "Team")};
        c.sources.lastActivity = {{"m", 7}};
        c.sources.groups = {group("g", "Team", 7)};
        c.expected = {"group-card-g", "contact-m"};
        cases.push_back(c);
    }
    {
        Case c{"a pending invitation is no row", {}, {}};
        ConversationGroup invited = group("g2", "Invite");
        invited.accepted = false;
        c.sources.groups = {invited, group("g1", "Joined")};
        c.expected = {"group-card-g1"};
        cases.push_back(c);
    }
    {
        // Descending names put both spellings of Bea before Ann, although Ann's activity of 100 is
        // the highest. Between the two Beas activity decides: c with 9 before a with 1.
        Case c{"people mode, nameDesc: names first, activity among equal names", {}, {}};
        c.sources.peopleMode = true;
        c.sources.displayed = {person("a", "Bea"), person("b", "Ann"), person("c", "bea")};
        c.sources.discovered = c.sources.displayed;
        c.sources.lastActivity = {{"a", 1}, {"c", 9}, {"b", 100}};
        c.sources.filters.sort = SortCriteria::nameDesc;
        c.expected = {"contact-c", "contact-a", "contact-b"};
        cases.push_back(c);
    }
    {
        // Zed is displayed but not among the discovered, so no row is made for that person.
        Case c{"people mode, none: by activity; only the discovered", {}, {}};
        c.sources.peopleMode = true;
        c.sources.displayed = {person("a", "Bea"), person("b", "Ann"), person("gone", "Zed")};
        c.sources.discovered = {person("a", "Bea"), person("b", "Ann")};
        c.sources.lastActivity = {{"a", 1}, {"b", 100}};
        c.expected = {"contact-b", "contact-a"};
        cases.push_back(c);
    }
    {
        Case c{"people mode, ageAsc then ageDesc applies to people only", {}, {}};
        c.sources.peopleMode = true;
        c.sources.displayed = {person("a", "A", 40), person("b", "B", 20), person("c", "C", 30)};
        c.sources.discovered = c.sources.displayed;
        c.sources.filters.sort = SortCriteria::ageAsc;
        c.expected = {"contact-b", "contact-c", "contact-a"};
        cases.push_back(c);
    }
    {
        // "Marta" matches in the middle of the name and "Tom" drops out. None of the three matches
        // has any activity, so they follow by folded name: "art club", "arthur", "marta".
        Case c{"a search keeps names that contain it, case folded", {}, {}};
        c.sources.conversationDevices = {person("a", "Marta"), person("b", "Tom"), person("c", "ARTHUR")};
        c.sources.groups = {group("g", "Art club")};
        c.sources.search = QStringLiteral("ART");
        c.expected = {"group-card-g", "contact-c", "contact-a"};
        cases.push_back(c);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keysOf(gatherConversationEntries(c.sources)), c.expected);
    }
}

TEST(ConversationEntriesTest, EmptyStateTitle) {
    const QString none;
    const QString query = QStringLiteral("x");
    struct Case {
        bool peopleMode;
        bool filters;
        QString query;
        bool restricted;
        ConversationEmptyTitle expected;
    };
    // The first rule that applies gives the title. A typed query means no match in both modes, but
    // filters count in people mode alone, so the second row falls through to noDiscussions. Next
    // comes the restriction to contacts added in person, and last the mode's own title. The first
    // row shows that filters win over the restriction.
    const Case cases[] = {
        {true, true, none, true, ConversationEmptyTitle::noMatchingDevices},
        {false, true, none, false, ConversationEmptyTitle::noDiscussions},
        {false, false, query, true, ConversationEmptyTitle::noMatchingDevices},
        {true, false, query, false, ConversationEmptyTitle::noMatchingDevices},
        {false, false, none, true, ConversationEmptyTitle::inPersonContactsOnly},
        {true, false, none, true, ConversationEmptyTitle::inPersonContactsOnly},
        {true, false, none, false, ConversationEmptyTitle::noNearbyDevices},
        {false, false, none, false, ConversationEmptyTitle::noDiscussions},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.peopleMode << c.filters << c.query.toStdString() << c.restricted);
        EXPECT_EQ(conversationEmptyTitle(c.peopleMode, c.filters, c.query, c.restricted), c.expected);
    }
}

TEST(ConversationEntriesTest, SortAloneIsNoActiveFilter) {
    PeopleListFilters filters;
    // A sort order hides nobody, so it must not count as a filter; otherwise an empty list would
    // be put down to filters that removed nothing.
    filters.sort = SortCriteria::nameDesc;
    EXPECT_FALSE(conversationFiltersActive(filters));
    filters.genders = {Gender::female};
    EXPECT_TRUE(conversationFiltersActive(filters));
}

TEST(ConversationEntriesTest, TheSearchFieldShowsFromThirteenRowsOrWhileTyped) {
    ConversationSources sources;
    // Eleven people and one group make 12 rows, one short of the threshold; the second group makes
    // 13. After the groups are cleared 11 rows remain, and the typed text alone keeps the field,
    // so a search cannot take away the field it was typed in.
    for (int i = 0; i < 11; ++i) sources.conversationDevices.push_back(person("d" + std::to_string(i), "P"));
    sources.groups = {group("g", "G")};
    EXPECT_FALSE(conversationSearchShown(sources)) << "12 rows";
    sources.groups.push_back(group("h", "H"));
    EXPECT_TRUE(conversationSearchShown(sources)) << "13 rows";
    sources.groups.clear();
    sources.search = QStringLiteral("zz");
    EXPECT_TRUE(conversationSearchShown(sources)) << "stays while text is typed";
}

TEST(ConversationEntriesTest, TheNamesCacheGivesTheSameRowsAndStaysBounded) {
    ConversationSources sources;
    // The first name has outer and doubled spaces, a zero-width space and a letter outside ASCII,
    // so a cache that prepared names differently from the plain path would show up in the names or
    // the order. The first pass, with an empty search, fills the cache that the later two reuse.
    sources.conversationDevices = {person("a", "  Zoë\u200b  B"), person("b", "ana")};
    sources.groups = {group("g", "Zoë's group")};
    ConversationNameCache names;
    for (const char* search : {"", "zo", "ZOË"}) {
        SCOPED_TRACE(search);
        sources.search = QString::fromUtf8(search);
        const auto plain = gatherConversationEntries(sources);
        const auto cached = gatherConversationEntries(sources, &names);
        ASSERT_EQ(keysOf(plain), keysOf(cached));
        for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(plain[i].name, cached[i].name);
    }
    // Three passes over the same three names leave three entries, so a repeated lookup adds
    // nothing. The loop after it asks for one distinct name more than the limit allows, and the
    // size must still stay within the limit.
    EXPECT_EQ(names.size(), 3u);
    for (std::size_t i = 0; i < ConversationNameCache::kLimit + 1; ++i) names.of("n" + std::to_string(i));
    EXPECT_LE(names.size(), ConversationNameCache::kLimit);
}

}  // namespace
}  // namespace ulvox
