// The arrival sender's stored records: "plan" holds the current check-in
// (its watch as a countdown checkpoint, its targets and the notification
// action that made it), and every other id is one delivery record under its
// token. Both carry the owner, the device's own member identifier, so that
// the records of another identity are never taken as this one's. The reader
// collects every record it refuses, which stay stored untouched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/model/private_target.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox::arrival {

inline constexpr const char* kPlanRecord = "plan";
inline constexpr std::size_t kMaxLoadedDeliveries = 1000;

inline constexpr const char* kWrongOwner = "Wrong owner";
inline constexpr const char* kInvalidDelivery = "Invalid arrival delivery";
inline constexpr const char* kInvalidPlan = "Invalid arrival plan";
inline constexpr const char* kInvalidNotificationAction = "Invalid notification arrival action";

struct LoadedArrivalRecords {
    std::optional<OutgoingArrival> plan;
    // In the order of the records.
    std::vector<ArrivalDelivery> deliveries;
    // Each refused record once, with why.
    std::vector<std::pair<std::string, std::string>> refused;
    bool planInvalid = false;
};

// The plan's watch is restored at `now`. At most 1,000 deliveries are taken;
// the ones after count as refused.
LoadedArrivalRecords readArrivalRecords(const std::vector<FeatureRecord>& records, const std::string& owner,
                                        ProtocolTime now);

// {"owner", "delivery"} as JSON text.
std::string savedJob(const ArrivalDelivery& delivery, const std::string& owner);
// {"owner", "watch" (checkpoint at now), "targets", and the notification
// token and action when set} as JSON text.
std::string savedPlan(const OutgoingArrival& plan, const std::string& owner, ProtocolTime now);

}  // namespace ulvox::arrival
