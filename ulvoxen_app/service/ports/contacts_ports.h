// What the application core asks of contacts: whether a device is blocked,
// and what the community policy hides.
#pragma once

#include <string>
#include <vector>

namespace ulvox {

struct Message;

class BlacklistService {
public:
    virtual ~BlacklistService() = default;

    // Whether the persisted blacklist holds the device or member identifier.
    virtual bool isBlacklisted(const std::string& deviceId) const = 0;
};

class CommunityPolicyService {
public:
    virtual ~CommunityPolicyService() = default;

    // The hidden content identifiers (message unique ids among them).
    virtual std::vector<std::string> hiddenContentIds() const = 0;
    // The muted authors' device identifiers.
    virtual std::vector<std::string> mutedAuthors() const = 0;
    // True for outgoing messages; for incoming ones false when the message's
    // unique id is hidden or its sender muted.
    virtual bool showsPrivateMessage(const Message& message) const = 0;
};

}  // namespace ulvox
