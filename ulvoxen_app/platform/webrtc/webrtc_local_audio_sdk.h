// The media platform adapter on GStreamer: one webrtcbin per connection
// (max-bundle, no STUN or TURN, its ICE agent held to the local addresses
// the local media policy accepts), microphone and camera captured once and
// fanned out to every connection that sends them, and each native call
// bounded in time so a close always releases the capture.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ulvoxen_app/media/live/local_audio_sdk.h"

namespace ulvox {

class TimerFactory;

struct WebRtcAdapterSettings {
    // The addresses the ICE agent may gather on; empty means the machine's
    // addresses that the local media policy accepts, read at construction.
    std::vector<std::string> localAddresses;
    std::chrono::milliseconds callBound{10000};
};

class WebRtcLocalAudioSdk final : public LocalAudioSdk {
public:
    explicit WebRtcLocalAudioSdk(TimerFactory& timers, WebRtcAdapterSettings settings = {}, bool returnVoice = false);
    ~WebRtcLocalAudioSdk() override;

    QCoro::Task<void> prepareAudioSession(LocalAudioRole role) override;
    QCoro::Task<std::vector<RtpCodecCapability>> audioCapabilities(bool senderSide) override;
    QCoro::Task<std::vector<RtpCodecCapability>> videoCapabilities(bool senderSide) override;
    QCoro::Task<std::shared_ptr<NativePeerConnection>> createPeer(LocalPeerConfiguration configuration) override;
    QCoro::Task<std::shared_ptr<NativeMediaStream>> capture(LocalCaptureConstraints constraints) override;
    std::shared_ptr<LocalAudioSdk> forReturnVoice() const override;
    bool returnVoice() const override { return m_returnVoice; }

    // Initializes GStreamer; repeated calls are harmless.
    static void initializeNative(const LocalNativeOptions& options = {});
    // Pipelines alive now (connections and captures): none may outlive a close.
    static int livePipelines();
    // Microphone and camera captures opened so far, for the tests' count.
    static int capturesOpened();

private:
    TimerFactory& m_timers;
    WebRtcAdapterSettings m_settings;
    bool m_returnVoice;
};

}  // namespace ulvox
