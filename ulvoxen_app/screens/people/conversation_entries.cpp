#include "ulvoxen_app/screens/people/conversation_entries.h"

#include <algorithm>
#include <unordered_set>

#include "ulvox_protocol/social_profile.h"

namespace ulvox {

namespace {

QString sanitizedName(const std::string& name) {
    return QString::fromStdString(sanitizeNickname(name));
}

ConversationEntry personEntry(const Device& device, const ConversationSources& sources) {
    ConversationEntry entry;
    const auto activity = sources.lastActivity.find(device.id);
    entry.activity = activity == sources.lastActivity.end() ? 0 : activity->second;
    entry.device = device;
    entry.rowKey = "contact-" + device.id;
    entry.name = sanitizedName(device.username);
    entry.folded = entry.name.toLower();
    return entry;
}

ConversationEntry groupEntry(const ConversationGroup& group) {
    ConversationEntry entry;
    for (const auto& message : group.visibleMessages) {
        if (message.time) entry.activity = std::max(entry.activity, *message.time);
    }
    entry.group = group;
    entry.rowKey = "group-card-" + group.id;
    entry.name = sanitizedName(group.name);
    entry.folded = entry.name.toLower();
    return entry;
}

}  // namespace

QString conversationQuery(const QString& search) {
    return QString::fromStdString(sanitizeNickname(search.toStdString(), std::nullopt)).toLower();
}

std::vector<Device> conversationPeople(const ConversationSources& sources) {
    if (!sources.peopleMode) return sources.conversationDevices;
    std::unordered_set<std::string> discovered;
    for (const auto& device : sources.discovered) discovered.insert(device.id);
    std::vector<Device> people;
    for (const auto& device : sources.displayed) {
        if (discovered.count(device.id) != 0) people.push_back(device);
    }
    return people;
}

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

std::vector<ConversationEntry> gatherConversationEntries(const ConversationSources& sources) {
    const QString query = conversationQuery(sources.search);
    std::vector<ConversationEntry> entries;
    const std::vector<Device> people = conversationPeople(sources);
    entries.reserve(people.size() + (sources.peopleMode ? 0 : sources.groups.size()));
    for (const auto& device : people) entries.push_back(personEntry(device, sources));
    if (!sources.peopleMode) {
        for (const auto& group : sources.groups) {
            if (group.joined()) entries.push_back(groupEntry(group));
        }
    }
    if (!query.isEmpty()) {
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&query](const ConversationEntry& entry) { return !entry.folded.contains(query); }),
                      entries.end());
    }
    const bool peopleMode = sources.peopleMode;
    const SortCriteria sort = sources.filters.sort;
    std::sort(entries.begin(), entries.end(), [peopleMode, sort](const ConversationEntry& a, const ConversationEntry& b) {
        return conversationEntryBefore(a, b, peopleMode, sort);
    });
    return entries;
}

bool conversationFiltersActive(const PeopleListFilters& filters) {
    return filters.status != DeviceStatus::all || filters.type != DeviceType::all || !filters.genders.empty();
}

bool conversationSearchShown(const ConversationSources& sources) {
    if (!sources.search.isEmpty()) return true;
    std::size_t count = conversationPeople(sources).size();
    if (!sources.peopleMode) {
        count += static_cast<std::size_t>(
            std::count_if(sources.groups.begin(), sources.groups.end(), [](const auto& group) { return group.joined(); }));
    } else {
        count += static_cast<std::size_t>(std::max(0, sources.bitchatPeople));
    }
    return count > 12;
}

ConversationEmptyTitle conversationEmptyTitle(bool peopleMode, bool filtersActive, const QString& query,
                                              bool restricted) {
    if (peopleMode && filtersActive) return ConversationEmptyTitle::noMatchingDevices;
    if (!query.isEmpty()) return ConversationEmptyTitle::noMatchingDevices;
    if (restricted) return ConversationEmptyTitle::inPersonContactsOnly;
    if (peopleMode) return ConversationEmptyTitle::noNearbyDevices;
    return ConversationEmptyTitle::noDiscussions;
}

}  // namespace ulvox
