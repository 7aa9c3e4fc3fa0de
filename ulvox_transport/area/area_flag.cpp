/*
 * Finds and checks the proof of work on area flags, and converts flag bodies between their map
 * form and AreaFlagBody. For an own flag, mine() searches for a counter that validWork() accepts,
 * and build() puts that counter in the body as the nonce. For a received flag, read() repeats the
 * same hash with the flagger id it derives from the identity keys. Target and flagger id must
 * therefore be the same strings at mining, building and reading.
 */
#include "ulvox_transport/area/area_flag.h"

#include <array>
#include <string>

#include <QCoroTask>
#include <sodium.h>

#include "ulvox_async/timeouts.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"

namespace ulvox {

std::string AreaFlag::flaggerId() const {
    // The id derived from the keys wins over the stated one, which is used only when the profile
    // has no identity.
    return flagger.identity ? MeshIdentity::publicId(*flagger.identity) : flagger.id;
}

bool AreaFlag::validWork(std::string_view target, std::string_view flaggerId, std::int64_t counter) {
    if (counter < 0) return false;
    std::string input;
    // The 22 spare characters cover the two colons and the at most 19 digits of a non-negative
    // 64-bit counter.
    input.reserve(kWorkLabel.size() + target.size() + flaggerId.size() + 22);
    input.append(kWorkLabel).append(target).append(":").append(flaggerId).append(":").append(std::to_string(counter));
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(input.data()), input.size());
    return digest[0] == 0;
}

// The strings are taken by value because the coroutine outlives its suspensions; the timer factory
// is a reference and must live until the task ends.
QCoro::Task<std::optional<std::int64_t>> AreaFlag::mine(std::string target, std::string flaggerId,
                                                         TimerFactory& timers, std::function<bool()> current) {
    const auto started = timers.now();
    for (std::int64_t counter = 0;; ++counter) {
        // Tested before each hash, so the limit also holds between yields, while the event loop is
        // blocked.
        if (timers.now() - started >= std::chrono::milliseconds(kMiningLimitMs)) {
            throw StateError(kProofUnavailable);
        }
        if (validWork(target, flaggerId, counter)) {
            std::optional<std::int64_t> found = counter;
            co_return found;
        }
        // First true at counter 1023, after 1024 tries. A counter found earlier is returned
        // without asking `current`.
        if (counter % kTriesPerYield == kTriesPerYield - 1) {
            co_await yieldToEventLoop();
            if (current && !current()) {
                std::optional<std::int64_t> none;
                co_return none;
            }
        }
    }
}

namespace {

bool areaFlagMinimalProfile(const ValueMap& profile) {
    // Three entries with these three keys required leave no room for a further field.
    if (profile.size() != 3 || !profile.contains("id") || !profile.contains("identity")) return false;
    const auto* name = profile.get("name").text();
    const auto* keys = profile.get("identity").map();
    return name != nullptr && *name == AreaFlagBody::kProductName && keys != nullptr &&
           profile.get("id").text() != nullptr && keys->get("signing").text() != nullptr;
}

}  // namespace

AreaFlagBody AreaFlagBody::read(const ValueMap& body) {
    const auto* kind = body.get("kind").text();
    if (kind == nullptr || *kind != kKind) throw FormatError(kNotAFlag);
    const auto* id = body.get("id").text();
    if (id == nullptr || id->empty() || id->size() > kMaximumIdLength) throw FormatError(kInvalidId);
    const auto* target = body.get("ack").text();
    if (target == nullptr || target->empty()) throw FormatError(kInvalidTarget);
    const auto* reach = body.get("reach").integer();
    const auto& lifetimeValue = body.get("lifetimeMs");
    const auto* lifetime = lifetimeValue.integer();
    // A null lifetime is allowed, but another non-integer is not. Past this check a null
    // `lifetime` pointer can only mean that none was given.
    if (reach == nullptr || *reach < 0 || (!lifetimeValue.isNull() && (lifetime == nullptr || *lifetime < 0))) {
        throw FormatError(kInvalidNumbers);
    }
    const auto* profile = body.get("profile").map();
    if (profile == nullptr || !areaFlagMinimalProfile(*profile)) throw FormatError(kInvalidProfile);

    AreaFlagBody flag;
    flag.flaggerId = MeshIdentity::publicId(*profile->get("identity").map());
    // Ties the stated id to the keys, so a body cannot pair one flagger's id with another's
    // identity.
    if (*profile->get("id").text() != flag.flaggerId) throw FormatError(kInvalidProfile);
    const auto* nonce = body.get("nonce").integer();
    // The hash comes after the cheaper field checks and covers this target, so a nonce mined for
    // another post will rarely pass.
    if (nonce == nullptr || *nonce < 0 || !AreaFlag::validWork(*target, flag.flaggerId, *nonce)) {
        throw FormatError(kInvalidProof);
    }
    flag.id = *id;
    flag.target = *target;
    flag.nonce = *nonce;
    flag.reach = *reach;
    if (lifetime != nullptr) flag.lifetimeMs = *lifetime;
    try {
        flag.flagger = PeerProfile::fromJson(*profile);
    } catch (const TypeError&) {
        throw FormatError(kInvalidProfile);
    }
    return flag;
}

std::optional<AreaFlagBody> AreaFlagBody::tryRead(const ValueMap& body) {
    try {
        return read(body);
    } catch (const Error&) {
        return std::nullopt;
    }
}

ValueMap AreaFlagBody::build(const std::string& id, const std::string& flaggerId, const ValueMap& identityKeys,
                             const std::string& target, std::int64_t nonce, std::int64_t reach,
                             std::int64_t lifetimeMs) {
    // Nothing is checked here: flaggerId must be the public id of identityKeys, or read() refuses
    // the result.
    return ValueMap{{"version", 4},
                    {"kind", kKind},
                    {"id", id},
                    {"profile", ValueMap{{"id", flaggerId}, {"name", kProductName}, {"identity", identityKeys}}},
                    {"ack", target},
                    {"nonce", nonce},
                    {"reach", reach},
                    {"lifetimeMs", lifetimeMs}};
}

}  // namespace ulvox
