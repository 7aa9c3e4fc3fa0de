/*
 * Builds the list in one pass: peopleOf() picks the people, names are cleaned and lower-cased, the
 * search drops rows, and the rest are sorted. The search text and the names go through the same
 * cleaning and lower-casing, so they can be compared directly. conversationSearchShown() counts
 * through the same peopleOf(), before the search is applied. The pointers peopleOf() returns lead
 * into the sources, which must stay alive and unchanged while they are used.
 */
#include "ulvoxen_app/screens/people/conversation_entries.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "ulvox_protocol/social_profile.h"

namespace ulvox {

namespace {

// Returns a copy even from the cache, so the caller may move the strings out and a later clearing
// of the cache cannot touch them.
ConversationNameCache::Names namesOf(const std::string& raw, ConversationNameCache* names) {
    if (names) return names->of(raw);
    ConversationNameCache::Names made;
    made.name = QString::fromStdString(sanitizeNickname(raw));
    made.folded = made.name.toLower();
    return made;
}

// The people of the build, without copying them.
std::vector<const Device*> peopleOf(const ConversationSources& sources) {
    std::vector<const Device*> people;
    if (!sources.peopleMode) {
        people.reserve(sources.conversationDevices.size());
        for (const auto& device : sources.conversationDevices) people.push_back(&device);
        return people;
    }
    // The views point at the identifiers inside sources.discovered, so no string is copied. The
    // result keeps the displayed order: displayed A, B, C with discovered C, A gives A, C.
    std::unordered_set<std::string_view> discovered;
    for (const auto& device : sources.discovered) discovered.insert(device.id);
    for (const auto& device : sources.displayed) {
        if (discovered.count(device.id) != 0) people.push_back(&device);
    }
    return people;
}

}  // namespace

const ConversationNameCache::Names& ConversationNameCache::of(const std::string& raw) {
    if (const auto found = m_names.find(raw); found != m_names.end()) return found->second;
    // Cleared before the insertion, so the map never holds more than kLimit names; the new name
    // that finds it full becomes its only entry. A reference returned earlier is dead after that.
    if (m_names.size() >= kLimit) m_names.clear();
    Names names;
    names.name = QString::fromStdString(sanitizeNickname(raw));
    names.folded = names.name.toLower();
    return m_names.emplace(raw, std::move(names)).first->second;
}

QString conversationQuery(const QString& search) {
    return QString::fromStdString(sanitizeNickname(search.toStdString(), std::nullopt)).toLower();
}

std::vector<Device> conversationPeople(const ConversationSources& sources) {
    std::vector<Device> people;
    for (const Device* device : peopleOf(sources)) people.push_back(*device);
    return people;
}

// Both rows must have their device or group set, since id() reads one of them. A tie on the chosen
// criterion falls through to the common rules: of two people aged 30, the one with activity 200
// comes before the one with 100, and at equal activity "anna" comes before "ben". The final
// comparison of identifiers keeps the order of equal names the same from build to build.
bool conversationEntryBefore(const ConversationEntry& a, const ConversationEntry& b, bool peopleMode,
                             SortCriteria sort) {
    if (peopleMode && a.device && b.device) {
        switch (sort) {
        case SortCriteria::none:
            break;
        case SortCriteria::ageAsc:
            if (a.device->age != b.device->age) return a.device->age < b.device->age;
            break;
        case SortCriteria::ageDesc:
            if (a.device->age != b.device->age) return a.device->age > b.device->age;
            break;
        case SortCriteria::nameAsc:
        case SortCriteria::nameDesc: {
            const int order = QString::compare(a.folded, b.folded, Qt::CaseSensitive);
            if (order != 0) return sort == SortCriteria::nameAsc ? order < 0 : order > 0;
            break;
        }
        }
    }
    if (a.activity != b.activity) return a.activity > b.activity;
    const int names = QString::compare(a.folded, b.folded, Qt::CaseSensitive);
    if (names != 0) return names < 0;
    return a.id() < b.id();
}

std::vector<ConversationEntry> gatherConversationEntries(const ConversationSources& sources,
                                                         ConversationNameCache* names) {
    const QString query = conversationQuery(sources.search);
    const std::vector<const Device*> people = peopleOf(sources);
    std::vector<ConversationEntry> entries;
    // An upper bound: the search and groups that are not joined can only make the list shorter.
    entries.reserve(people.size() + (sources.peopleMode ? 0 : sources.groups.size()));
    // The search filter runs on the names before a row is made, so a
    // keystroke copies only the rows it keeps.
    for (const Device* person : people) {
        const Device& device = *person;
        ConversationNameCache::Names shown = namesOf(device.username, names);
        // A query that is empty after cleaning keeps every row.
        if (!query.isEmpty() && !shown.folded.contains(query)) continue;
        ConversationEntry& entry = entries.emplace_back();
        const auto activity = sources.lastActivity.find(device.id);
        // A person without a recorded message gets 0 and so sorts after those with a later
        // activity.
        entry.activity = activity == sources.lastActivity.end() ? 0 : activity->second;
        entry.device = device;
        // The prefixes keep a person and a group with the same identifier apart.
        entry.rowKey = "contact-" + device.id;
        entry.name = std::move(shown.name);
        entry.folded = std::move(shown.folded);
    }
    if (!sources.peopleMode) {
        for (const auto& group : sources.groups) {
            if (!group.joined()) continue;
            ConversationNameCache::Names shown = namesOf(group.name, names);
            if (!query.isEmpty() && !shown.folded.contains(query)) continue;
            ConversationEntry& entry = entries.emplace_back();
            for (const auto& message : group.visibleMessages) {
                // Only visible messages count, so one that the policy hides does not move the
                // group up. Times 100, none and 300 give 300; with no times at all the activity
                // stays 0.
                if (message.time) entry.activity = std::max(entry.activity, *message.time);
            }
            entry.group = group;
            entry.rowKey = "group-card-" + group.id;
            entry.name = std::move(shown.name);
            entry.folded = std::move(shown.folded);
        }
    }
    const bool peopleMode = sources.peopleMode;
    const SortCriteria sort = sources.filters.sort;
    // People mode adds no groups above, so the chosen criterion applies to every pair of rows;
    // otherwise pairs with a group would follow a different rule within the same sort.
    std::sort(entries.begin(), entries.end(), [peopleMode, sort](const ConversationEntry& a, const ConversationEntry& b) {
        return conversationEntryBefore(a, b, peopleMode, sort);
    });
    return entries;
}

// The sort criterion is not looked at, as it reorders people without hiding them.
bool conversationFiltersActive(const PeopleListFilters& filters) {
    return filters.status != DeviceStatus::all || filters.type != DeviceType::all || !filters.genders.empty();
}

bool conversationSearchShown(const ConversationSources& sources) {
    // Tests the text as typed, so the field stays even if cleaning leaves nothing of it.
    if (!sources.search.isEmpty()) return true;
    std::size_t count = peopleOf(sources).size();
    if (!sources.peopleMode) {
        count += static_cast<std::size_t>(
            std::count_if(sources.groups.begin(), sources.groups.end(), [](const auto& group) { return group.joined(); }));
    } else {
        // A negative count is raised to 0 first, because cast to an unsigned type it would become
        // huge and always show the field.
        count += static_cast<std::size_t>(std::max(0, sources.bitchatPeople));
    }
    // Ten people and two joined groups make 12 and do not show the field; one more does.
    return count > 12;
}

// The first match wins: a typed query outranks the restriction, and active filters matter only in
// people mode.
ConversationEmptyTitle conversationEmptyTitle(bool peopleMode, bool filtersActive, const QString& query,
                                              bool restricted) {
    if (peopleMode && filtersActive) return ConversationEmptyTitle::noMatchingDevices;
    if (!query.isEmpty()) return ConversationEmptyTitle::noMatchingDevices;
    if (restricted) return ConversationEmptyTitle::inPersonContactsOnly;
    if (peopleMode) return ConversationEmptyTitle::noNearbyDevices;
    return ConversationEmptyTitle::noDiscussions;
}

}  // namespace ulvox
