// The rows of the conversation list and of the people list, worked out
// from one snapshot of what the services hold: who and which groups are
// listed, in which order, what a search keeps, whether the search field and
// the List/Radar choice are offered and which empty state stands in when
// nothing is left. Pure functions over plain records, so the rules are
// tested and measured without a screen.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <QString>

#include "ulvoxen_app/model/device.h"
#include "ulvoxen_app/devices/devices_controller.h"

namespace ulvox {

// One message of a group as the list reads it.
struct ConversationGroupMessage {
    QString text;
    // Epoch milliseconds; none when the message carries no time.
    std::optional<std::int64_t> time;
    std::string author;
    bool read = false;
    std::optional<std::int64_t> express;
};

// A private group as the list shows it: the identifier and name of its
// signed manifest, its state, and the messages the community policy lets
// through.
struct ConversationGroup {
    std::string id;
    std::string name;
    bool accepted = false;
    bool declined = false;
    int joinedMembers = 0;
    std::vector<ConversationGroupMessage> visibleMessages;

    bool joined() const { return accepted || declined; }
};

// One row: exactly one of `device` and `group` is set.
struct ConversationEntry {
    std::int64_t activity = 0;
    std::optional<Device> device;
    std::optional<ConversationGroup> group;
    // Sanitised, as shown.
    QString name;
    // Lower-cased name, worked out once for sorting and searching.
    QString folded;

    const std::string& id() const { return device ? device->id : group->id; }
    // The list's key of the row: "contact-" or "group-card-" and the id.
    std::string rowKey;

    const std::string& key() const { return rowKey; }
};

// What one build of the list reads.
struct ConversationSources {
    bool peopleMode = false;
    // People mode: the controller's displayed (sorted, filtered) people and
    // the discovered ones; conversation mode: the conversation devices.
    std::vector<Device> displayed;
    std::vector<Device> discovered;
    std::vector<Device> conversationDevices;
    // Epoch milliseconds of the last message per person.
    std::map<std::string, std::int64_t> lastActivity;
    std::vector<ConversationGroup> groups;
    PeopleListFilters filters;
    // The search text as typed.
    QString search;
    int bitchatPeople = 0;
    // The own device identifier: own group messages are never unread.
    std::string ownDeviceId;
};

// The search text sanitised without a length limit, then lower-cased.
QString conversationQuery(const QString& search);

// The people of the build: in people mode those of the displayed list that
// are also discovered, otherwise the conversation devices.
std::vector<Device> conversationPeople(const ConversationSources& sources);

// Strict weak order of two rows: the people list's sort criterion (people
// mode, two people only), then the more recent activity, the lower-cased
// name and the identifier.
bool conversationEntryBefore(const ConversationEntry& a, const ConversationEntry& b, bool peopleMode,
                             SortCriteria sort);

// Sanitised and lower-cased names by raw name, kept across builds: a search
// keystroke rebuilds the list, and cleaning every name again was most of
// that build's time. Bounded: cleared when it outgrows kLimit entries.
class ConversationNameCache {
public:
    static constexpr std::size_t kLimit = 50000;
    struct Names {
        QString name;
        QString folded;
    };
    const Names& of(const std::string& raw);
    std::size_t size() const { return m_names.size(); }

private:
    std::unordered_map<std::string, Names> m_names;
};

// Entries of people and joined groups, searched and sorted; `names` (when
// given) saves cleaning names seen in earlier builds.
std::vector<ConversationEntry> gatherConversationEntries(const ConversationSources& sources,
                                                         ConversationNameCache* names = nullptr);

bool conversationFiltersActive(const PeopleListFilters& filters);

// More than 12 people, joined groups and (people mode) Bitchat people, or a
// search typed.
bool conversationSearchShown(const ConversationSources& sources);

enum class ConversationEmptyTitle : std::uint8_t { noMatchingDevices, inPersonContactsOnly, noNearbyDevices, noDiscussions };

// The title of the empty state.
ConversationEmptyTitle conversationEmptyTitle(bool peopleMode, bool filtersActive, const QString& query,
                                              bool restricted);

}  // namespace ulvox
