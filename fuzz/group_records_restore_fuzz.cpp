// Feeds arbitrary record maps to the restore of the private group engine.
//
// Input: a JSON object whose members are the stored records, key to text
// (a member whose value is no text is left out). Restore never raises; what
// it quarantines is kept exactly as given, and what it installs stays within
// the engine's limits.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz/support/json_record_fuzz.h"
#include "ulvox_transport/groups/group_record_restore.h"

namespace {

ulvox::PeerProfile restoreFuzzLocal() {
    ulvox::PeerProfile profile;
    profile.id = "alice";
    profile.name = "Alice";
    profile.identity = ulvox::fuzz::fuzzIdentity(ulvox::fuzz::FuzzParty::alice).publicKeys();
    return profile;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ulvox;
    const auto input = fuzz::jsonInput(data, size);
    if (!input || !input->isMap()) return 0;
    GroupRecordList records;
    std::map<std::string, std::string> given;
    for (const auto& [key, value] : *input->map()) {
        if (!key.isText() || !value.isText() || given.contains(*key.text())) continue;
        records.emplace_back(*key.text(), *value.text());
        given[*key.text()] = *value.text();
    }
    static const PeerProfile local = restoreFuzzLocal();
    const GroupRestoreResult result = restoreGroupRecords(records, local, 0);
    // Pending invitations load up to what an older store held among its
    // groups; the first purge trims them to their shares.
    std::size_t pending = 0;
    for (const auto& [id, group] : result.tables.groups) pending += group->pendingInvitation() ? 1 : 0;
    fuzz::require(result.tables.groups.size() - pending <= GroupEngineState::kMaxGroups);
    fuzz::require(pending <= GroupEngineState::kMaxGroups);
    fuzz::require(result.tables.queue.size() <= GroupEngineState::kMaxQueue);
    for (const auto& [key, text] : result.quarantinedRecords) {
        const auto found = given.find(key);
        fuzz::require(found != given.end() && found->second == text);
    }
    for (const auto& [id, group] : result.tables.groups) {
        fuzz::require(group->id() == id && group->messages.size() <= GroupEngineState::kMaxMessages);
        fuzz::require(!result.quarantinedGroups.contains(id));
    }
    return 0;
}
