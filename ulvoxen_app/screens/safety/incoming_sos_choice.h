// Which incoming SOS the emergency shell announces: a private one first,
// then one posted in a private group, then one in the public area, each
// passing the login's gates, the contact policies and the user's
// dismissals. The dismissed set keeps its insertion order and its newest
// 128 identifiers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "ulvoxen_app/model/message.h"

namespace ulvox {

class EmergencyShellSource;

class DismissedSos {
public:
    static constexpr std::size_t kLimit = 128;

    bool contains(const std::string& id) const { return m_index.contains(id); }
    // Appends the identifier when new and drops the oldest beyond the limit.
    void add(const std::string& id);
    // The first 128 of a stored list, in its order, without repeats.
    void load(const std::vector<std::string>& stored);
    const std::vector<std::string>& ids() const { return m_ids; }

private:
    std::vector<std::string> m_ids;
    std::unordered_set<std::string> m_index;
};

struct IncomingSos {
    enum class Kind { privateSos, groupSos, publicSos };
    Kind kind = Kind::privateSos;
    // The SOS identifier: the message's unique id, "group:<group>:<post>",
    // or the area post's id.
    std::string id;
    // The sender's name as shown (not yet isolated).
    std::string name;
    // The sender's device (private), the group (group) or the post (public).
    std::string target;

    bool operator==(const IncomingSos&) const = default;
};

std::string groupSosId(const std::string& groupId, const std::string& postId);

struct IncomingSosChoice {
    std::optional<IncomingSos> announced;
    // There was a public SOS to consider, so the expiry timer runs.
    bool publicCandidate = false;
};

IncomingSosChoice chooseIncomingSos(const EmergencyShellSource& source, const std::vector<Message>& privateSos,
                                    const DismissedSos& dismissed);

}  // namespace ulvox
