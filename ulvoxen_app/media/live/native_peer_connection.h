// The native WebRTC connection as the local audio peer sees it: a port with
// the operations and handlers the peer uses, over plain value snapshots of
// transceivers, senders, tracks and streams, so the peer never holds a
// platform object and a scripted connection can stand in for the platform.
// Every call may fail; the platform's implementation completes or fails each
// one within a bound, and dispose() fails whatever is still pending.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

namespace ulvox {

// What the platform keeps behind a track it captured; only the platform
// adapter that made it reads it.
class NativeTrackSource {
public:
    virtual ~NativeTrackSource();
};

struct NativeTrack {
    std::string id;
    std::string kind;  // "audio" or "video"
    std::shared_ptr<NativeTrackSource> source;
    bool sameTrack(const NativeTrack& other) const { return id == other.id && kind == other.kind; }
};

struct NativeStreamInfo {
    std::string id;
    // Names the connection the stream arrived on; "local" for a capture.
    std::string ownerTag;
    std::vector<NativeTrack> audioTracks;
    std::vector<NativeTrack> videoTracks;
};

struct NativeTransceiver {
    // The adapter's own handle: stable from creation, before any mid exists.
    int handle = -1;
    std::string transceiverId;
    std::string mid;
    std::string senderId;
    std::optional<NativeTrack> senderTrack;
    std::string receiverId;
    std::optional<NativeTrack> receiverTrack;
};

struct NativeSender {
    std::string senderId;
    std::optional<NativeTrack> track;
};

struct RtpCodecCapability {
    std::string mimeType;  // such as "audio/opus"
    int clockRate = 0;
    int channels = 0;
    std::string sdpFmtpLine;
    bool operator==(const RtpCodecCapability&) const = default;
};

struct NativeSendEncoding {
    bool active = true;
    std::optional<int> maxBitrate;
    std::optional<int> maxFramerate;
    int numTemporalLayers = 1;
    double scaleResolutionDownBy = 1.0;
    std::string priority = "low";
    bool operator==(const NativeSendEncoding&) const = default;
};

struct NativeSenderParameters {
    std::string transactionId;
    bool reducedSizeRtcp = false;
    std::vector<std::string> headerExtensions;
    std::vector<RtpCodecCapability> codecs;
    std::string degradationPreference;
    std::vector<NativeSendEncoding> encodings;
};

enum class NativeDirection { sendOnly, receiveOnly };

struct NativeDescription {
    std::string type;  // "offer" or "answer"
    std::string sdp;
};

struct NativeIceCandidate {
    std::optional<std::string> candidate;
    std::optional<std::string> mid;
    std::optional<int> mediaLineIndex;
};

struct NativeTrackEvent {
    NativeTrack track;
    std::string receiverId;
    std::optional<NativeTrack> receiverTrack;
    std::vector<NativeStreamInfo> streams;
};

struct NativeStatsReport {
    std::string id;
    std::string type;
    std::optional<std::string> kind;
    std::optional<std::string> mediaType;
    std::optional<double> bytesReceived;
    std::optional<double> framesDecoded;
};

enum class NativeConnectionState { fresh, connecting, connected, disconnected, failed, closed };
enum class NativeGatheringState { fresh, gathering, complete };

const char* nativeConnectionStateName(NativeConnectionState state);

// The handlers of one connection; called on the application's event loop.
class NativePeerEvents {
public:
    virtual ~NativePeerEvents();
    virtual void iceCandidate(const NativeIceCandidate& candidate) = 0;
    virtual void iceGatheringState(NativeGatheringState state) = 0;
    virtual void connectionState(NativeConnectionState state) = 0;
    virtual void trackAdded(const NativeTrackEvent& event) = 0;
    virtual void trackRemoved(const NativeTrack& track) = 0;
    virtual void streamRemoved(const NativeStreamInfo& stream) = 0;
};

class NativePeerConnection {
public:
    virtual ~NativePeerConnection();

    // Attaches the handlers; none removes every one of them.
    virtual void setEvents(NativePeerEvents* events) = 0;

    virtual QCoro::Task<NativeTransceiver> addTransceiver(std::string kind, NativeDirection direction,
                                                          std::optional<NativeTrack> track,
                                                          std::vector<std::string> streamIds,
                                                          std::optional<NativeSendEncoding> encoding) = 0;
    // A one-way offer: the offer options ask to receive neither audio nor video.
    virtual QCoro::Task<NativeDescription> createOffer() = 0;
    virtual QCoro::Task<NativeDescription> createAnswer() = 0;
    virtual QCoro::Task<void> setLocalDescription(NativeDescription description) = 0;
    virtual QCoro::Task<void> setRemoteDescription(NativeDescription description) = 0;
    virtual QCoro::Task<void> addCandidate(NativeIceCandidate candidate) = 0;
    virtual QCoro::Task<std::vector<NativeTransceiver>> transceivers() = 0;
    virtual QCoro::Task<std::vector<NativeSender>> senders() = 0;
    virtual QCoro::Task<void> replaceTrack(std::string senderId, std::optional<NativeTrack> track) = 0;
    virtual QCoro::Task<NativeSenderParameters> senderParameters(std::string senderId) = 0;
    virtual QCoro::Task<void> setSenderParameters(std::string senderId, NativeSenderParameters parameters) = 0;
    virtual QCoro::Task<void> setCodecPreferences(int transceiverHandle, std::vector<RtpCodecCapability> codecs) = 0;
    virtual QCoro::Task<std::vector<NativeStatsReport>> stats() = 0;
    virtual NativeGatheringState gatheringState() const = 0;
    // The local description as it stands, with every candidate gathered so
    // far; none before one was set.
    virtual QCoro::Task<std::optional<NativeDescription>> localDescription() = 0;
    virtual QCoro::Task<void> close() = 0;
    virtual QCoro::Task<void> dispose() = 0;
};

// A captured media stream (microphone, camera) the platform owns until disposed.
class NativeMediaStream {
public:
    virtual ~NativeMediaStream();
    virtual std::string id() const = 0;
    virtual std::vector<NativeTrack> audioTracks() const = 0;
    virtual std::vector<NativeTrack> videoTracks() const = 0;
    virtual void stopTrack(const std::string& trackId) = 0;
    virtual QCoro::Task<void> dispose() = 0;
};

}  // namespace ulvox
