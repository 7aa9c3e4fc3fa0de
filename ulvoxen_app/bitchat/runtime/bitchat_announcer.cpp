#include "ulvoxen_app/bitchat/runtime/bitchat_announcer.h"

#include <exception>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/bitchat/bitchat_fragments.h"
#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvox_transport/bitchat/bitchat_persona.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_generation.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_runtime_host.h"
#include "ulvoxen_app/links/ble/bitchat_ble_backend.h"
#include "ulvoxen_app/links/ble/ble_bitchat_link.h"

namespace ulvox::bitchat {

namespace {

// Clears the announcing mark on every exit.
struct Announcing {
    explicit Announcing(bool& flag) : m_flag(flag) { m_flag = true; }
    ~Announcing() { m_flag = false; }
    Announcing(const Announcing&) = delete;
    Announcing& operator=(const Announcing&) = delete;
    bool& m_flag;
};

// The part is dropped without an error when the generation, the scope or
// the link went away, or the persona stopped being visible.
QCoro::Task<void> sendPart(std::shared_ptr<BitchatDiscoveryGeneration> generation,
                           std::shared_ptr<BitchatPublicScope> scope, BitchatBleBackend* backend,
                           std::shared_ptr<BleBitchatLink> link, Bytes part) {
    if (!generation->current() || !scope->current() || !generation->usable(link) || !generation->visible()) {
        co_return;
    }
    co_await backend->sendBitchat(link->device(), link->role(), std::move(part));
}

}  // namespace

QCoro::Task<void> BitchatAnnouncer::announce(std::shared_ptr<BitchatDiscoveryGeneration> generation) {
    BitchatAnnouncer& announcer = *generation->m_announcer;
    if (!generation->visible() || announcer.m_announcing) co_return;
    const auto usable = generation->usableLinks();
    if (usable.empty()) co_return;
    BitchatRuntimeHost& runtime = generation->m_runtime;
    const ProtocolTime now = runtime.transport().now();
    const auto interval = runtime.transport().announcementInterval();
    std::vector<std::shared_ptr<BleBitchatLink>> targets;
    for (const auto& link : usable) {
        const auto found = announcer.m_announcedAt.find(link);
        if (found == announcer.m_announcedAt.end() || now - found->second >= interval ||
            announcer.m_answering.contains(link)) {
            targets.push_back(link);
        }
    }
    if (targets.empty()) co_return;
    const Announcing announcing(announcer.m_announcing);

    const std::string nickname = runtime.mode().nickname();
    const std::string shortForm = sanitizeNickname(nickname, 80, static_cast<std::int64_t>(kTaggedNicknameBytes));
    std::optional<BitchatAnnouncementLease> lease;
    if (!shortForm.empty()) {
        lease =
            runtime.transport().borrowTunnelAnnouncement(generation->m_snapshot->noiseKey, announcer.m_lastRecognized);
    }
    const std::string announced = lease ? shortForm : BitchatAnnouncement::nicknameForUlvoxen(nickname);
    // Without a nickname there is nothing a peer could show.
    if (announced.empty()) co_return;
    const std::weak_ptr<BitchatDiscoveryGeneration> weak = generation;
    const BitchatGate check = lease ? lease->valid : BitchatGate([weak] {
        const auto self = weak.lock();
        return self && self->current();
    });
    const std::optional<Bytes> tag = lease ? std::optional<Bytes>(lease->tag) : std::nullopt;
    const std::int64_t timestamp = runtime.wallClockMilliseconds();
    try {
        const BitchatPreparedPublic prepared =
            co_await generation->m_channel->prepareAnnouncement(announced, check, tag, timestamp);
        const std::shared_ptr<BitchatPublicScope> scope = prepared.scope;
        if (!generation->current() || !scope->current() || !generation->visible()) co_return;
        BitchatBleBackend* backend = &generation->m_backend;
        // Whether the announcement as a whole may still go on; each link
        // must also still be usable.
        const auto goesOn = [&generation, &scope] {
            return !generation->m_retired && generation->runCurrent() && generation->personaLive() &&
                   scope->current() && generation->visible();
        };
        const auto holds = [&generation, &goesOn](const std::shared_ptr<BleBitchatLink>& link) {
            return generation->usable(link) && goesOn();
        };
        for (const auto& link : targets) {
            if (!holds(link)) continue;
            // The link can be given up while its announcement waits on it (the
            // other link of a pair kept, the neighbour gone): its write then
            // fails, and that ends this link's announcement, not the runtime.
            std::exception_ptr lost;
            try {
                const int maximum = co_await backend->maximumBitchatPacketLength(link->device(), link->role());
                if (!goesOn()) co_return;
                if (!holds(link)) continue;
                std::vector<Bytes> parts;
                const ByteView whole = prepared.frame.bytes();
                if (maximum > 0 && whole.size() <= static_cast<std::size_t>(maximum)) {
                    parts.emplace_back(whole.begin(), whole.end());
                } else {
                    Bytes fragmentId(kBitchatFragmentIdSize);
                    runtime.random(fragmentId);
                    const std::optional<std::vector<BitchatFrame>> fragments = BitchatFragments::split(
                        prepared.frame, BitchatFragmentLimits::assemblyBytes(prepared.frame.type()), maximum,
                        fragmentId);
                    if (!fragments) continue;
                    for (const auto& fragment : *fragments) {
                        parts.emplace_back(fragment.bytes().begin(), fragment.bytes().end());
                    }
                }
                bool written = true;
                for (auto& part : parts) {
                    if (!holds(link)) {
                        written = false;
                        break;
                    }
                    const auto size = static_cast<std::int64_t>(part.size());
                    const BitchatWriteOperation send = [generation, scope, backend, link, bytes = std::move(part)] {
                        return sendPart(generation, scope, backend, link, bytes);
                    };
                    co_await link->write(size, send);
                }
                if (!goesOn()) co_return;
                if (!written) continue;
                announcer.m_announcedAt[link] = now;
                announcer.m_answering.erase(link);
                if (lease && lease->valid() && generation->usable(link) && scope->current()) {
                    announcer.m_lastRecognized = lease->contactId;
                }
            } catch (...) {
                lost = std::current_exception();
            }
            if (lost) {
                // A lease that lapsed, or a generation or scope that went, ends
                // the whole announcement quietly, as below.
                if ((lease && !lease->valid()) || !generation->current() || !scope->current()) co_return;
                // The link stays unmarked, so maintenance announces over it again
                // while it is kept; one that is still kept says why it failed.
                if (generation->usable(link)) runtime.report(lost);
            }
        }
    } catch (const StateError&) {
        // A lease that lapsed while the announcement was made ends it quietly.
        if (lease && !lease->valid()) co_return;
        throw;
    }
}

}  // namespace ulvox::bitchat
