// The media platform adapter: the one place where the local audio peer and
// the live-video capture reach the WebRTC platform for anything other than
// the connection itself (the audio session, codec capabilities, creating a
// connection, capturing microphone and camera), together with the capture
// constraints and the connection configuration every peer uses.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/media/live/native_peer_connection.h"

namespace ulvox {

enum class LocalAudioRole { monitor, listener };

struct LocalAudioConstraints {
    int channelCount = 1;
    int sampleRate = 16000;
    bool echoCancellation = false;
    bool noiseSuppression = false;
    bool autoGainControl = false;
    bool operator==(const LocalAudioConstraints&) const = default;
};

struct LocalVideoConstraints {
    int width = 640;
    int height = 480;
    int frameRate = 30;
    std::string facingMode = "environment";
    bool operator==(const LocalVideoConstraints&) const = default;
};

struct LocalCaptureConstraints {
    LocalAudioConstraints audio;
    bool video = false;
    LocalVideoConstraints videoConstraints;
    bool operator==(const LocalCaptureConstraints&) const = default;
};

// One 16000 Hz channel with every voice processing off; with video 640x480 at 30.
LocalCaptureConstraints localCaptureConstraints(bool video);

struct LocalPeerConfiguration {
    std::vector<std::string> iceServers;  // always empty: host candidates only
    std::string iceTransportPolicy = "all";
    std::string bundlePolicy = "max-bundle";
    std::string rtcpMuxPolicy = "require";
    std::string sdpSemantics = "unified-plan";
    bool operator==(const LocalPeerConfiguration&) const = default;
};

struct LocalNativeOptions {
    bool bypassVoiceProcessing = true;
    bool androidUseHardwareAudioProcessing = false;
    bool enableWarp = false;
    std::string logSeverity = "none";
};

class LocalAudioSdk {
public:
    virtual ~LocalAudioSdk();
    virtual QCoro::Task<void> prepareAudioSession(LocalAudioRole role) = 0;
    virtual QCoro::Task<std::vector<RtpCodecCapability>> audioCapabilities(bool senderSide) = 0;
    virtual QCoro::Task<std::vector<RtpCodecCapability>> videoCapabilities(bool senderSide) = 0;
    virtual QCoro::Task<std::shared_ptr<NativePeerConnection>> createPeer(LocalPeerConfiguration configuration) = 0;
    virtual QCoro::Task<std::shared_ptr<NativeMediaStream>> capture(LocalCaptureConstraints constraints) = 0;
    // A new adapter whose return-voice mark is set.
    virtual std::shared_ptr<LocalAudioSdk> forReturnVoice() const = 0;
    virtual bool returnVoice() const = 0;
};

}  // namespace ulvox
