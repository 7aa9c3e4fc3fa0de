// AreaFlag: one flag somebody raised against a public post or notice, as the
// mesh router keeps it. A flag is a small signed public frame that floods
// like its target and carries a proof of work, so that flooding flags costs
// the flagger real hashing: SHA-256 over "ulvox/area-flag/v4:" target ":"
// flagger ":" counter must start with a zero byte (256 tries on average,
// one hash to check).
//
// AreaFlagBody::read is the one reader of a flag body from outside (a
// neighbour, the tunnel, the flag store): it checks every field, the
// flagger's minimal profile and the proof, and refuses anything else with a
// FormatError. Whether the target exists and how far the flag may travel are
// the router's to check.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <QCoroFwd>

#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

class TimerFactory;

struct AreaFlag {
    static constexpr std::string_view kWorkLabel = "ulvox/area-flag/v4:";
    static constexpr std::int64_t kMiningLimitMs = 2000;
    static constexpr std::int64_t kTriesPerYield = 1024;
    static constexpr const char* kProofUnavailable = "Flag proof unavailable";
    // The link of a flag raised here, and of one read back from the store.
    static constexpr const char* kLocalLink = "local";
    static constexpr const char* kRestoredLink = "restored";

    std::string id;
    // The flagged post or notice ("ack" in the body).
    std::string target;
    // The link the flag arrived over.
    std::string link;
    PeerProfile flagger;
    ProtocolTime deadline;

    std::string flaggerId() const;

    // Whether the proof-of-work digest for this counter starts with a zero byte.
    static bool validWork(std::string_view target, std::string_view flaggerId, std::int64_t counter);
    // The first valid counter from 0. Hashes on the event loop and yields to
    // it every 1024 tries; after each yield `current`, when given, must still
    // hold, else none. StateError "Flag proof unavailable" once 2 seconds of
    // the factory's time have passed.
    static QCoro::Task<std::optional<std::int64_t>> mine(std::string target, std::string flaggerId,
                                                         TimerFactory& timers, std::function<bool()> current = {});
};

// The fields of a flag body, checked.
struct AreaFlagBody {
    static constexpr const char* kKind = "areaFlag";
    static constexpr const char* kProductName = "Ulvoxen";
    static constexpr std::size_t kMaximumIdLength = 128;

    static constexpr const char* kNotAFlag = "Not an area flag";
    static constexpr const char* kInvalidId = "Invalid area flag id";
    static constexpr const char* kInvalidTarget = "Invalid area flag target";
    static constexpr const char* kInvalidNumbers = "Invalid area flag reach or lifetime";
    static constexpr const char* kInvalidProfile = "Area flag requires a minimal public profile";
    static constexpr const char* kInvalidProof = "Invalid area flag proof";

    std::string id;
    std::string target;
    std::int64_t nonce = 0;
    std::int64_t reach = 0;
    std::optional<std::int64_t> lifetimeMs;
    PeerProfile flagger;
    std::string flaggerId;

    // FormatError with one of the messages above (or "Invalid base64" for
    // an undecodable signing key).
    static AreaFlagBody read(const ValueMap& body);
    // None for every body read() refuses.
    static std::optional<AreaFlagBody> tryRead(const ValueMap& body);

    // An own flag's body, keys in wire order; the profile carries the
    // product name, never the flagger's own.
    static ValueMap build(const std::string& id, const std::string& flaggerId, const ValueMap& identityKeys,
                          const std::string& target, std::int64_t nonce, std::int64_t reach,
                          std::int64_t lifetimeMs);
};

}  // namespace ulvox
