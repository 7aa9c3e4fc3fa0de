// A scripted native connection, capture and platform adapter for the local
// audio peer's tests: every call is recorded, transceivers and senders are
// kept as the platform would keep them, and a test can change what the next
// call answers, hold a call (it then fails when disposed), or fire events.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/media/live/local_audio_sdk.h"

namespace ulvox::test {

std::string testFingerprint();
// A one-way description as the policy admits it; `video` adds a VP8 section
// in one BUNDLE group. `ufrag` and `mids` let a test move a binding.
std::string testDescription(bool sending, bool video, const std::string& ufrag = "ufrag1",
                            const std::vector<std::string>& mids = {"0", "1"}, bool withCandidate = false);
std::string testCandidate(int foundation = 1, const std::string& address = "127.0.0.1");

class ScriptedStream final : public NativeMediaStream {
public:
    ScriptedStream(std::string id, bool video);
    std::string id() const override { return m_id; }
    std::vector<NativeTrack> audioTracks() const override { return audio; }
    std::vector<NativeTrack> videoTracks() const override { return video; }
    void stopTrack(const std::string& trackId) override;
    QCoro::Task<void> dispose() override;

    std::vector<NativeTrack> audio;
    std::vector<NativeTrack> video;
    std::vector<std::string> stopped;
    int disposed = 0;

private:
    std::string m_id;
};

class ScriptedConnection final : public NativePeerConnection {
public:
    void setEvents(NativePeerEvents* handlers) override { events = handlers; }
    QCoro::Task<NativeTransceiver> addTransceiver(std::string kind, NativeDirection direction,
                                                  std::optional<NativeTrack> track, std::vector<std::string> streamIds,
                                                  std::optional<NativeSendEncoding> encoding) override;
    QCoro::Task<NativeDescription> createOffer() override;
    QCoro::Task<NativeDescription> createAnswer() override;
    QCoro::Task<void> setLocalDescription(NativeDescription description) override;
    QCoro::Task<void> setRemoteDescription(NativeDescription description) override;
    QCoro::Task<void> addCandidate(NativeIceCandidate candidate) override;
    QCoro::Task<std::vector<NativeTransceiver>> transceivers() override;
    QCoro::Task<std::vector<NativeSender>> senders() override;
    QCoro::Task<void> replaceTrack(std::string senderId, std::optional<NativeTrack> track) override;
    QCoro::Task<NativeSenderParameters> senderParameters(std::string senderId) override;
    QCoro::Task<void> setSenderParameters(std::string senderId, NativeSenderParameters parameters) override;
    QCoro::Task<void> setCodecPreferences(int transceiverHandle, std::vector<RtpCodecCapability> codecs) override;
    QCoro::Task<std::vector<NativeStatsReport>> stats() override;
    NativeGatheringState gatheringState() const override { return gathering; }
    QCoro::Task<std::optional<NativeDescription>> localDescription() override;
    QCoro::Task<void> close() override;
    QCoro::Task<void> dispose() override;

    NativePeerEvents* events = nullptr;
    NativeGatheringState gathering = NativeGatheringState::complete;
    // What localDescription() answers once a local description was set:
    // this text when given, else the description set.
    std::optional<std::string> gatheredLocal;
    std::optional<NativeDescription> local;
    std::vector<NativeTransceiver> list;
    std::vector<std::string> calls;
    // The offers createOffer hands out in turn (the last one repeats).
    std::vector<NativeDescription> offers;
    NativeDescription answer{"answer", testDescription(false, false)};
    std::vector<NativeIceCandidate> added;
    std::vector<std::pair<int, std::vector<RtpCodecCapability>>> preferences;
    std::vector<NativeSenderParameters> appliedParameters;
    std::vector<NativeStatsReport> reports;
    int reads = 0;
    int disposeFailures = 0;
    int disposed = 0;
    bool failCreateOffer = false;
    bool failSetLocal = false;
    bool refuseParameters = false;
    bool ignoreReplaceTrack = false;
    bool noEncodings = false;
    // The next call of this name waits until the test settles it, or until dispose.
    std::string holdCall;
    SharedResult<void> held;
    // Changes what addTransceiver hands back, and what transceivers() reports.
    std::function<void(NativeTransceiver&)> editAdded;
    std::function<void(std::vector<NativeTransceiver>&)> editTransceivers;

private:
    QCoro::Task<void> step(const std::string& name);
    int m_nextHandle = 0;
    int m_offersMade = 0;
    std::vector<SharedResult<void>> m_pending;
};

class ScriptedSdk final : public LocalAudioSdk {
public:
    QCoro::Task<void> prepareAudioSession(LocalAudioRole role) override;
    QCoro::Task<std::vector<RtpCodecCapability>> audioCapabilities(bool senderSide) override;
    QCoro::Task<std::vector<RtpCodecCapability>> videoCapabilities(bool senderSide) override;
    QCoro::Task<std::shared_ptr<NativePeerConnection>> createPeer(LocalPeerConfiguration configuration) override;
    QCoro::Task<std::shared_ptr<NativeMediaStream>> capture(LocalCaptureConstraints constraints) override;
    std::shared_ptr<LocalAudioSdk> forReturnVoice() const override;
    bool returnVoice() const override { return false; }

    std::vector<RtpCodecCapability> audioCodecs{{"audio/opus", 48000, 2, {}}, {"audio/PCMU", 8000, 1, {}}};
    std::vector<RtpCodecCapability> videoCodecs{{"video/VP8", 90000, 0, {}}, {"video/H264", 90000, 0, {}}};
    std::vector<std::shared_ptr<ScriptedConnection>> connections;
    std::vector<std::shared_ptr<ScriptedStream>> streams;
    std::vector<LocalCaptureConstraints> captures;
    std::vector<LocalPeerConfiguration> configurations;
    // When set, captures wait on it.
    std::optional<SharedResult<void>> captureGate;
    bool failCapture = false;
    // Prepares each new connection before the peer sees it.
    std::function<void(ScriptedConnection&)> onConnection;
};

}  // namespace ulvox::test
