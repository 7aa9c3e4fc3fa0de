/*
 * Passes decoded buffers from a connection's tracks to attached sinks, and keeps a process-wide
 * registry where a recorder finds a track's tap by its three ids. Each tap has its own lock, and
 * the registry lock is released before a tap is ended, so the two are not held together.
 */
#include "ulvoxen_app/platform/webrtc/webrtc_received_tracks.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace ulvox {

bool ReceivedTrackTap::attach(std::shared_ptr<ReceivedTrackSink> sink) {
    std::lock_guard lock(m_mutex);
    // A tap obtained from find can end before this call; refusing the sink tells the caller that
    // ended will not come.
    if (m_ended) return false;
    m_sinks.push_back(std::move(sink));
    return true;
}

void ReceivedTrackTap::detach(const ReceivedTrackSink* sink) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_sinks, [sink](const auto& attached) { return attached.get() == sink; });
}

void ReceivedTrackTap::deliver(GstBuffer* buffer, GstCaps* caps) {
    std::lock_guard lock(m_mutex);
    if (m_ended) return;
    // Sinks run under the lock, which makes detach wait for them; calling attach or detach from
    // received would deadlock.
    for (const auto& sink : m_sinks) sink->received(buffer, caps);
}

void ReceivedTrackTap::end() {
    std::vector<std::shared_ptr<ReceivedTrackSink>> sinks;
    {
        std::lock_guard lock(m_mutex);
        if (m_ended) return;
        m_ended = true;
        // Taken out under the lock and called after it, so ended may call back into the tap.
        sinks.swap(m_sinks);
    }
    for (const auto& sink : sinks) sink->ended();
}

namespace received_tracks {
namespace {

using Key = std::tuple<std::string, std::string, std::string>;

struct Registry {
    std::mutex mutex;
    std::map<Key, std::shared_ptr<ReceivedTrackTap>> taps;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

void publish(const std::string& connection, const std::string& receiver, const std::string& track,
             std::shared_ptr<ReceivedTrackTap> tap) {
    std::shared_ptr<ReceivedTrackTap> replaced;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        auto& slot = r.taps[Key{connection, receiver, track}];
        replaced = std::exchange(slot, std::move(tap));
    }
    if (replaced) replaced->end();
}

void withdraw(const std::string& connection) {
    std::vector<std::shared_ptr<ReceivedTrackTap>> gone;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        for (auto it = r.taps.begin(); it != r.taps.end();) {
            if (std::get<0>(it->first) == connection) {
                // Moved out before the erase, so the tap survives to be ended after unlocking.
                gone.push_back(std::move(it->second));
                it = r.taps.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& tap : gone) tap->end();
}

std::shared_ptr<ReceivedTrackTap> find(const std::string& connection, const std::string& receiver,
                                       const std::string& track) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    const auto found = r.taps.find(Key{connection, receiver, track});
    // The shared pointer keeps the tap alive even if the connection is withdrawn meanwhile.
    return found == r.taps.end() ? nullptr : found->second;
}

}  // namespace received_tracks

}  // namespace ulvox
