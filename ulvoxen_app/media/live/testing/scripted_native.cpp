/*
 * Plays the native SDK in tests: ScriptedSdk hands out connections and streams that record what is
 * asked of them and answer from fields a test sets. Each asynchronous connection call except
 * dispose() passes through step(), which logs a name and can hold one call until the test
 * completes it or dispose() fails it. The transceivers in `list` tie the calls together:
 * addTransceiver() and setRemoteDescription() add to them, and the two description setters give
 * them their mids.
 */
#include "ulvoxen_app/media/live/testing/scripted_native.h"

#include <algorithm>

#include "ulvox_protocol/errors.h"

namespace ulvox::test {

// A SHA-256 digest has 32 bytes, so the pair is written 32 times with 31 colons between, 95
// characters in all.
std::string testFingerprint() {
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += i ? ":AB" : "AB";
    return "a=fingerprint:sha-256 " + hex;
}

// `mids` needs one entry, or two with `video`, since they are read without a check. One direction
// serves both sections, and the fingerprint stands before the first section, so it applies to the
// whole session.
std::string testDescription(bool sending, bool video, const std::string& ufrag, const std::vector<std::string>& mids,
                            bool withCandidate) {
    const std::string direction = sending ? "a=sendonly" : "a=recvonly";
    std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    if (video) sdp += "a=group:BUNDLE " + mids[0] + " " + mids[1] + "\r\n";
    sdp += testFingerprint() + "\r\n";
    sdp += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:" + mids[0] + "\r\na=ice-ufrag:" + ufrag +
           "\r\na=ice-pwd:pwdpwdpwdpwdpwdpwdpwdpwd\r\n" + direction + "\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n";
    // Added before the video section, so the candidate belongs to the audio section alone.
    if (withCandidate) sdp += "a=" + testCandidate() + "\r\na=end-of-candidates\r\n";
    if (video) {
        sdp += "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:" + mids[1] + "\r\na=ice-ufrag:" + ufrag +
               "\r\na=ice-pwd:pwdpwdpwdpwdpwdpwdpwdpwd\r\n" + direction + "\r\na=rtcp-mux\r\na=rtpmap:96 VP8/90000\r\n";
    }
    return sdp;
}

std::string testCandidate(int foundation, const std::string& address) {
    return "candidate:" + std::to_string(foundation) + " 1 udp 2122260223 " + address + " 50000 typ host";
}

ScriptedStream::ScriptedStream(std::string id, bool withVideo) : m_id(std::move(id)) {
    audio.push_back(NativeTrack{m_id + "-audio", "audio", nullptr});
    if (withVideo) video.push_back(NativeTrack{m_id + "-video", "video", nullptr});
}

void ScriptedStream::stopTrack(const std::string& trackId) { stopped.push_back(trackId); }

QCoro::Task<void> ScriptedStream::dispose() {
    ++disposed;
    co_return;
}

// The name is logged before the hold, so a test can see the call arrive. Clearing holdCall makes
// the hold serve one call, and the copy in m_pending lets dispose() end the wait. Callers may pass
// a temporary string, as it lives until their co_await is done.
QCoro::Task<void> ScriptedConnection::step(const std::string& name) {
    calls.push_back(name);
    if (holdCall == name) {
        holdCall.clear();
        m_pending.push_back(held);
        auto waiting = held;
        co_await waiting;
    }
}

// Stream ids and encoding are ignored. The mid stays empty unless editAdded sets it or a
// description assigns it, and a track given with receiveOnly is not kept. editAdded runs before
// the snapshot is stored, so `list` and the caller get the same one.
QCoro::Task<NativeTransceiver> ScriptedConnection::addTransceiver(std::string kind, NativeDirection direction,
                                                                  std::optional<NativeTrack> track,
                                                                  std::vector<std::string>,
                                                                  std::optional<NativeSendEncoding>) {
    co_await step("addTransceiver " + kind);
    NativeTransceiver made;
    made.handle = m_nextHandle++;
    made.senderId = "sender-" + std::to_string(made.handle);
    made.receiverId = "receiver-" + std::to_string(made.handle);
    if (direction == NativeDirection::sendOnly) made.senderTrack = track;
    made.receiverTrack = NativeTrack{"received-" + std::to_string(made.handle), kind, nullptr};
    if (editAdded) editAdded(made);
    list.push_back(made);
    co_return made;
}

QCoro::Task<NativeDescription> ScriptedConnection::createOffer() {
    co_await step("createOffer");
    if (failCreateOffer) throw StateError("offer refused");
    if (offers.empty()) {
        const bool video = std::any_of(list.begin(), list.end(), [](const NativeTransceiver& t) {
            return t.senderTrack && t.senderTrack->kind == "video";
        });
        co_return NativeDescription{"offer", testDescription(true, video)};
    }
    // With two scripted offers, m_offersMade of 0, 1 and 2 picks offers 0, 1 and 1: the last one
    // repeats.
    const auto at = std::min<std::size_t>(static_cast<std::size_t>(m_offersMade++), offers.size() - 1);
    co_return NativeDescription(offers[at]);
}

QCoro::Task<NativeDescription> ScriptedConnection::createAnswer() {
    co_await step("createAnswer");
    co_return NativeDescription(answer);
}

QCoro::Task<std::optional<NativeDescription>> ScriptedConnection::localDescription() {
    co_await step("localDescription");
    if (!local) co_return std::nullopt;
    if (gatheredLocal) co_return NativeDescription{local->type, *gatheredLocal};
    // A copy: QCoro's co_return moves out of a non-const lvalue.
    co_return std::optional<NativeDescription>(local);
}

QCoro::Task<void> ScriptedConnection::setLocalDescription(NativeDescription description) {
    co_await step("setLocalDescription " + description.type);
    if (failSetLocal) throw StateError("local description refused");
    local = description;
    // Transceivers without a mid get their position in `list`, so the first two become "0" and
    // "1"; mids already given by a remote description stay.
    for (std::size_t at = 0; at < list.size(); ++at) {
        if (list[at].mid.empty()) list[at].mid = list[at].transceiverId = std::to_string(at);
    }
}

QCoro::Task<void> ScriptedConnection::setRemoteDescription(NativeDescription description) {
    co_await step("setRemoteDescription " + description.type);
    std::vector<std::pair<std::string, std::string>> sections;  // kind, mid
    std::string kind;
    std::size_t start = 0;
    const auto& sdp = description.sdp;
    // Collects a kind and mid for each "a=mid:" line. In "m=audio 9" the first space is at 7, so
    // substr(2, 5) gives "audio". A last line without a line break runs to the end of the text,
    // and `start` then passes it, which stops the loop.
    while (start < sdp.size()) {
        auto end = sdp.find("\r\n", start);
        if (end == std::string::npos) end = sdp.size();
        const auto line = sdp.substr(start, end - start);
        if (line.starts_with("m=")) kind = line.substr(2, line.find(' ') - 2);
        if (line.starts_with("a=mid:")) sections.emplace_back(kind, line.substr(6));
        start = end + 2;
    }
    // Matching by mid comes first, so applying the same description twice adds nothing. Failing
    // that, a section takes the first transceiver of its kind without a mid, and only then is a
    // new one made, with a receiver track but no sender track.
    for (const auto& section : sections) {
        const auto sectionKind = section.first;
        const auto mid = section.second;
        const auto named = std::find_if(list.begin(), list.end(), [&](const NativeTransceiver& t) { return t.mid == mid; });
        if (named != list.end()) continue;
        const auto free = std::find_if(list.begin(), list.end(), [&](const NativeTransceiver& t) {
            return t.mid.empty() && t.receiverTrack && t.receiverTrack->kind == sectionKind;
        });
        if (free != list.end()) {
            free->mid = free->transceiverId = mid;
            continue;
        }
        NativeTransceiver created;
        created.handle = m_nextHandle++;
        created.mid = created.transceiverId = mid;
        created.senderId = "sender-" + std::to_string(created.handle);
        created.receiverId = "receiver-" + std::to_string(created.handle);
        created.receiverTrack = NativeTrack{"received-" + std::to_string(created.handle), sectionKind, nullptr};
        list.push_back(created);
    }
}

QCoro::Task<void> ScriptedConnection::addCandidate(NativeIceCandidate candidate) {
    co_await step("addCandidate");
    added.push_back(std::move(candidate));
}

QCoro::Task<std::vector<NativeTransceiver>> ScriptedConnection::transceivers() {
    co_await step("transceivers");
    // The edit hook gets a copy, so a test can distort one reading without changing `list`.
    auto reported = list;
    if (editTransceivers) editTransceivers(reported);
    co_return reported;
}

QCoro::Task<std::vector<NativeSender>> ScriptedConnection::senders() {
    co_await step("senders");
    std::vector<NativeSender> reported;
    for (const auto& transceiver : list) reported.push_back(NativeSender{transceiver.senderId, transceiver.senderTrack});
    co_return reported;
}

QCoro::Task<void> ScriptedConnection::replaceTrack(std::string senderId, std::optional<NativeTrack> track) {
    co_await step(track ? "replaceTrack" : "replaceTrack none");
    if (ignoreReplaceTrack) co_return;
    for (auto& transceiver : list) {
        if (transceiver.senderId == senderId) transceiver.senderTrack = track;
    }
}

QCoro::Task<NativeSenderParameters> ScriptedConnection::senderParameters(std::string) {
    co_await step("senderParameters");
    NativeSenderParameters parameters;
    parameters.transactionId = "t1";
    if (!noEncodings) parameters.encodings.push_back(NativeSendEncoding{});
    co_return parameters;
}

QCoro::Task<void> ScriptedConnection::setSenderParameters(std::string, NativeSenderParameters parameters) {
    co_await step("setSenderParameters");
    if (refuseParameters) throw StateError("parameters refused");
    appliedParameters.push_back(std::move(parameters));
}

QCoro::Task<void> ScriptedConnection::setCodecPreferences(int transceiverHandle, std::vector<RtpCodecCapability> codecs) {
    co_await step("setCodecPreferences");
    preferences.emplace_back(transceiverHandle, std::move(codecs));
}

QCoro::Task<std::vector<NativeStatsReport>> ScriptedConnection::stats() {
    // Counted before step(), so a read that is being held is already included.
    ++reads;
    co_await step("stats");
    co_return std::vector<NativeStatsReport>(reports);
}

QCoro::Task<void> ScriptedConnection::close() {
    co_await step("close");
}

// Bypasses step(), so it cannot be held. With disposeFailures at 2, two calls throw and the third
// succeeds; held calls are not failed until then.
QCoro::Task<void> ScriptedConnection::dispose() {
    calls.push_back("dispose");
    if (disposeFailures > 0) {
        --disposeFailures;
        throw StateError("dispose refused");
    }
    ++disposed;
    // The list is emptied first, so code resumed by a failure cannot alter it while the loop runs.
    for (auto& pending : std::exchange(m_pending, {})) {
        pending.fail(std::make_exception_ptr(StateError("Connection disposed")));
    }
    co_return;
}

QCoro::Task<void> ScriptedSdk::prepareAudioSession(LocalAudioRole) { co_return; }

QCoro::Task<std::vector<RtpCodecCapability>> ScriptedSdk::audioCapabilities(bool) {
    co_return std::vector<RtpCodecCapability>(audioCodecs);
}

QCoro::Task<std::vector<RtpCodecCapability>> ScriptedSdk::videoCapabilities(bool) {
    co_return std::vector<RtpCodecCapability>(videoCodecs);
}

QCoro::Task<std::shared_ptr<NativePeerConnection>> ScriptedSdk::createPeer(LocalPeerConfiguration configuration) {
    configurations.push_back(configuration);
    auto connection = std::make_shared<ScriptedConnection>();
    if (onConnection) onConnection(*connection);
    connections.push_back(connection);
    co_return connection;
}

QCoro::Task<std::shared_ptr<NativeMediaStream>> ScriptedSdk::capture(LocalCaptureConstraints constraints) {
    captures.push_back(constraints);
    if (captureGate) {
        // failCapture is read only after this gate, so a test can still decide the outcome while
        // the capture waits.
        auto gate = *captureGate;
        co_await gate;
    }
    if (failCapture) throw StateError("camera refused");
    // Numbered by the streams made so far, so a refused capture uses up no number: the first is
    // "capture0" and its audio track "capture0-audio".
    auto stream = std::make_shared<ScriptedStream>("capture" + std::to_string(streams.size()), constraints.video);
    streams.push_back(stream);
    co_return stream;
}

// A separate SDK that takes over none of the scripts or records set on this one.
std::shared_ptr<LocalAudioSdk> ScriptedSdk::forReturnVoice() const { return std::make_shared<ScriptedSdk>(); }

}  // namespace ulvox::test
