// What the safety status needs of the rest of the application, as narrow
// ports the composition binds (app/safety_status_binding.h) and tests fake:
//  - SafetyStatusHost: the protocol clock, the secure tokens, the own member
//    identifier, the private groups as the engine holds them and the post
//    that carries a status to one group;
//  - SafetyStatusRecords: the service's own feature records
//    ("safety_status").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/protocol_clock.h"

namespace ulvox::safety {

// A private group as the safety status judges it.
struct SafetyGroupView {
    std::string id;
    std::string name;
    std::int64_t epoch = 0;
    // The contact-access rules allow the group.
    bool permitted = false;
    bool accepted = false;
    bool declined = false;
    bool rosterHasLocal = false;
    bool joinedByLocal = false;
    // Some joined member other than the own one.
    bool otherJoined = false;
    // The joined members' names as the roster gives them, in joined order.
    std::vector<std::string> memberNames;

    bool operator==(const SafetyGroupView&) const = default;
};

class SafetyStatusHost {
public:
    virtual ~SafetyStatusHost() = default;

    virtual ProtocolTime now() const = 0;
    // 18 secure random bytes in base64url.
    virtual std::string newToken() = 0;
    virtual std::string localDeviceId() const = 0;

    virtual bool groupsStarted() const = 0;
    virtual bool groupQuarantined(const std::string& groupId) const = 0;
    // The private groups of the transport's list, in its order.
    virtual std::vector<SafetyGroupView> groups() const = 0;
    // None for a group the engine does not hold.
    virtual std::optional<SafetyGroupView> group(const std::string& groupId) const = 0;
    // The group holds a post of the local device whose id ends with a colon
    // and `token`, marked as a safety status, with exactly `text`.
    virtual bool holdsSafetyPost(const std::string& groupId, const std::string& token,
                                 const std::string& text) const = 0;
    // Posts the status to the group at that epoch, marked as a safety status
    // with the group's token.
    virtual QCoro::Task<void> postSafety(std::string groupId, std::string text, std::int64_t epoch,
                                         std::string token) = 0;
};

class SafetyStatusRecords {
public:
    virtual ~SafetyStatusRecords() = default;

    virtual QCoro::Task<std::optional<std::string>> read(std::string id) = 0;
    virtual QCoro::Task<void> put(std::string id, std::string data) = 0;
    virtual QCoro::Task<void> remove(std::string id) = 0;
};

}  // namespace ulvox::safety
