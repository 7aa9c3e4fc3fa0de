// The fixture of the local audio peer's tests: a scripted adapter, virtual
// time, a current check the test turns off, and the events a peer published.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"
#include "ulvoxen_app/media/live/testing/scripted_native.h"

namespace ulvox::test {

class PeerTest : public AsyncTest {
protected:
    std::unique_ptr<LocalAudioPeer> makePeer(LocalAudioRole role, LocalAudioPeerOptions options = {}) {
        auto peer = std::make_unique<LocalAudioPeer>([this] { return current; }, role, sdk, timers, std::move(options));
        QObject::connect(peer.get(), &LocalAudioPeer::published, [this](const LocalAudioEvent& e) { events.push_back(e); });
        return peer;
    }
    template <typename T>
    T await(SharedResult<T> result) {
        return run(awaitResult(std::move(result)));
    }
    template <typename E, typename T>
    void expectFailure(SharedResult<T> result, const std::string& message) {
        expectTaskError<E>(awaitResult(std::move(result)), message);
    }
    ScriptedConnection& connection(std::size_t at = 0) { return *sdk->connections.at(at); }
    std::vector<std::string> failures() const {
        std::vector<std::string> texts;
        for (const auto& e : events) {
            if (const auto* failure = std::get_if<LocalAudioFailure>(&e)) texts.push_back(failure->message());
        }
        return texts;
    }
    template <typename Event>
    std::size_t count() const {
        std::size_t n = 0;
        for (const auto& e : events) n += std::holds_alternative<Event>(e) ? 1 : 0;
        return n;
    }

    bool current = true;
    std::shared_ptr<ScriptedSdk> sdk = std::make_shared<ScriptedSdk>();
    std::vector<LocalAudioEvent> events;
};

}  // namespace ulvox::test
