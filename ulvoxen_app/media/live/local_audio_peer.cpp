/*
 * Runs one side of a local media connection from its offer or answer, through candidates and
 * sending toggles, to its release. Operations that change the session go through m_chain and check
 * that the peer is still current when their turn comes and again after waits on the platform. An
 * offering side prepares the connection, adds transceivers, narrows codecs and sets its local
 * description; candidates wait in a queue until a remote description is set. Platform events enter
 * through Handlers and leave as published events. close() retires the peer at once, then releases
 * connection and capture after the chain drains.
 */
#include "ulvoxen_app/media/live/local_audio_peer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <QLoggingCategory>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/media/local_media_policy.h"

namespace ulvox {

namespace {

Q_LOGGING_CATEGORY(lcLiveMedia, "ulvox.media.live")

void warn(const std::string& text) { qCWarning(lcLiveMedia, "%s", text.c_str()); }

constexpr const char* kRetired = "Local media purpose retired";
constexpr const char* kNativeTimedOut = "Local media platform did not answer in time";
constexpr const char* kCandidateMismatch = "ICE candidate does not match selected media";

std::string lowered(std::string text) {
    // The character is taken as unsigned because std::tolower has undefined behaviour for negative
    // values other than EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The sender's track decides ahead of the receiver's. With neither the result is empty, which
// configureVideoPair() accepts only for trackless senders.
std::string kindOf(const NativeTransceiver& transceiver) {
    if (transceiver.senderTrack) return transceiver.senderTrack->kind;
    if (transceiver.receiverTrack) return transceiver.receiverTrack->kind;
    return {};
}

// Forgets a remote candidate's share of the budget when its operation ends
// without leaving it queued.
class CandidateBudgetRelease {
public:
    CandidateBudgetRelease(std::map<std::uint64_t, std::size_t>& sizes, std::uint64_t key)
        : m_sizes(&sizes), m_key(key) {}
    // Not copyable, since a second copy would still erase the entry after keep() was called on the
    // first.
    CandidateBudgetRelease(const CandidateBudgetRelease&) = delete;
    CandidateBudgetRelease& operator=(const CandidateBudgetRelease&) = delete;
    ~CandidateBudgetRelease() {
        if (m_sizes) m_sizes->erase(m_key);
    }
    // Leaves the entry in the map when this object ends. The share is then given back by
    // setRemote() when it flushes the queue, or by release().
    void keep() { m_sizes = nullptr; }

private:
    std::map<std::uint64_t, std::size_t>* m_sizes;
    std::uint64_t m_key;
};

}  // namespace

const char* localOfferFailureName(LocalOfferFailure failure) {
    switch (failure) {
        case LocalOfferFailure::createOffer: return "createOffer";
        case LocalOfferFailure::invalidDescription: return "invalidDescription";
        case LocalOfferFailure::setLocalDescription: return "setLocalDescription";
        case LocalOfferFailure::nativeTimeout: return "nativeTimeout";
    }
    // Reached only by a value outside the enumeration. The names are string literals, so
    // LocalOfferError::what() can hand them out without owning them.
    return "invalidDescription";
}

// Rethrowing is how the text is read out of an exception_ptr. The result is empty when there is no
// error or when it does not derive from std::exception.
std::string LocalAudioFailure::message() const {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
    }
    return {};
}

// Forwards platform events to the peer that owns it. It holds a plain reference, so the connection
// must let go of it before the peer ends; the destructor and release() do this with
// setEvents(nullptr).
class LocalAudioPeer::Handlers final : public NativePeerEvents {
public:
    explicit Handlers(LocalAudioPeer& peer) : m_peer(peer) {}
    void iceCandidate(const NativeIceCandidate& candidate) override { m_peer.onLocalCandidate(candidate); }
    void iceGatheringState(NativeGatheringState state) override { m_peer.onGatheringState(state); }
    void connectionState(NativeConnectionState state) override { m_peer.onConnectionState(state); }
    void trackAdded(const NativeTrackEvent& event) override { m_peer.onTrack(event); }
    void trackRemoved(const NativeTrack& track) override { m_peer.onTrackRemoved(track); }
    void streamRemoved(const NativeStreamInfo& stream) override { m_peer.onStreamRemoved(stream); }

private:
    LocalAudioPeer& m_peer;
};

// The chain takes its token from m_cancel, so m_cancel has to be declared ahead of m_chain in the
// class.
LocalAudioPeer::LocalAudioPeer(CurrentCheck current, LocalAudioRole role, std::shared_ptr<LocalAudioSdk> sdk,
                               TimerFactory& timers, LocalAudioPeerOptions options)
    : m_role(role),
      m_allowVideo(options.allowVideo),
      m_allowAudioSuspension(options.allowAudioSuspension),
      m_current(std::move(current)),
      m_sdk(std::move(sdk)),
      m_timers(timers),
      m_nativeCallBound(options.nativeCallBound),
      m_beforeRelease(std::move(options.beforeRelease)),
      m_handlers(std::make_unique<Handlers>(*this)),
      m_chain(m_cancel.token()) {}

// Events are detached first so that no callback reaches a peer being destroyed. Dropping
// m_lifetime makes targets still held elsewhere report themselves as not current without touching
// the peer, and the cancel then signals waits that carry the token. Closing the connection and the
// capture is the work of close(), not of this destructor.
LocalAudioPeer::~LocalAudioPeer() {
    if (m_connection) m_connection->setEvents(nullptr);
    m_lifetime.reset();
    m_cancel.cancel();
}

// Builds a listener whose beforeRelease step runs at the start of release(), while the connection
// still exists.
std::unique_ptr<LocalAudioPeer> LocalAudioPeer::liveVideoViewer(std::function<QCoro::Task<void>()> beforeRelease,
                                                                CurrentCheck current,
                                                                std::shared_ptr<LocalAudioSdk> sdk,
                                                                TimerFactory& timers) {
    LocalAudioPeerOptions options;
    options.allowVideo = true;
    options.beforeRelease = std::move(beforeRelease);
    auto peer = std::make_unique<LocalAudioPeer>(std::move(current), LocalAudioRole::listener, std::move(sdk), timers,
                                                 std::move(options));
    peer->m_liveVideoMode = true;
    return peer;
}

std::unique_ptr<LocalAudioPeer> LocalAudioPeer::liveVideoSender(CaptureOpener opener, CurrentCheck current,
                                                                std::shared_ptr<LocalAudioSdk> sdk,
                                                                TimerFactory& timers) {
    LocalAudioPeerOptions options;
    options.allowVideo = true;
    auto peer = std::make_unique<LocalAudioPeer>(std::move(current), LocalAudioRole::monitor, std::move(sdk), timers,
                                                 std::move(options));
    // This mode shuts out the ordinary and the browser monitor start, and makes live() remember a
    // failed check. The opener then supplies the stream that runStartLocalMonitor() would have
    // taken from the SDK.
    peer->m_liveVideoMode = true;
    peer->m_captureOpener = std::move(opener);
    return peer;
}

// In live video mode one failed check closes the peer for good, even if m_current() would later
// return true again. In the other modes the check is asked afresh each time. Setting m_closed here
// releases nothing; that still takes a call to close().
bool LocalAudioPeer::live() {
    if (m_closed) return false;
    if (m_current()) return true;
    if (m_liveVideoMode) m_closed = true;
    return false;
}

void LocalAudioPeer::requireCurrent() {
    if (!live()) throw StateError(kRetired);
}

// The liveness check runs when the operation's turn comes, not when it is requested, so an
// operation queued before the peer retired fails with kRetired instead of touching the connection.
template <typename Operation>
auto LocalAudioPeer::serial(Operation operation) {
    return m_chain.run([this, operation = std::move(operation)]() mutable -> decltype(operation()) {
        requireCurrent();
        co_return co_await operation();
    });
}

// Awaits a platform call under the time bound and the peer's cancel token. close() does not cancel
// that token, which lets release() still use this function. For the same reason a call may return
// normally after the peer has closed, so callers follow it with requireCurrent() before they
// change more state.
template <typename T>
QCoro::Task<T> LocalAudioPeer::native(QCoro::Task<T> task) {
    co_return co_await withTimeout(m_timers, m_nativeCallBound, std::move(task), kNativeTimedOut, m_cancel.token());
}

void LocalAudioPeer::publish(LocalAudioEvent value) {
    // Drops events once the peer is retired. A failure that has to be seen must therefore be
    // published before close() is called, as onTrack() does.
    if (!live() || m_eventsClosed) return;
    Q_EMIT published(value);
}

// --- offer -------------------------------------------------------------------

SharedResult<std::string> LocalAudioPeer::startLocalMonitor(bool video) {
    return serial([this, video]() { return runStartLocalMonitor(video); });
}

QCoro::Task<std::shared_ptr<NativePeerConnection>> LocalAudioPeer::prepare(bool prepareAudio) {
    requireCurrent();
    if (m_started) throw StateError("Local media already started");
    // Set before the first wait, so one peer serves one session: a second start fails here, and so
    // does a retry after a preparation that failed part way.
    m_started = true;
    if (prepareAudio) {
        co_await native(m_sdk->prepareAudioSession(m_role));
        requireCurrent();
    }
    auto connection = co_await native(m_sdk->createPeer(LocalPeerConfiguration{}));
    // Stored ahead of the liveness check so that a connection created while the peer was being
    // closed can still be found and disposed of by release(). Its events are attached only after
    // the check passes.
    m_connection = connection;
    requireCurrent();
    connection->setEvents(m_handlers.get());
    co_return connection;
}

QCoro::Task<std::string> LocalAudioPeer::runStartLocalMonitor(bool video) {
    // These refusals come before prepare(), so a wrong role or an unavailable video request does
    // not use up the peer's single start.
    if (m_role != LocalAudioRole::monitor || m_liveVideoMode) throw StateError("Peer does not own a capture");
    if (video && !m_allowVideo) throw UnsupportedError("Local video unavailable");
    m_sessionVideo = video;
    auto connection = co_await prepare();
    auto stream = co_await native(m_sdk->capture(localCaptureConstraints(video)));
    // Kept before the check for the same reason as the connection: a capture that opens after the
    // peer retired must still be stopped by release().
    m_localStream = stream;
    requireCurrent();
    co_return co_await offerWithCapture(std::move(connection), std::move(stream));
}

// Sends captured tracks over new transceivers and returns the offer's text. Audio alone needs one
// offer. With video, a draft offer is applied first to give the transceivers their mids, the
// codecs are chosen on those, and a second offer is then made, which setLocal() compares with the
// draft.
QCoro::Task<std::string> LocalAudioPeer::offerWithCapture(std::shared_ptr<NativePeerConnection> connection,
                                                          std::shared_ptr<NativeMediaStream> stream) {
    const auto audioTracks = stream->audioTracks();
    const auto videoTracks = stream->videoTracks();
    // The counts must match exactly: one audio track, and one video track for a video session or
    // none for an audio session.
    if (audioTracks.size() != 1 || videoTracks.size() != (m_sessionVideo ? 1U : 0U)) {
        throw StateError("Expected one audio capture track");
    }
    NativeSendEncoding audioEncoding;
    audioEncoding.maxBitrate = 20000;
    const std::vector<std::string> streams{stream->id()};
    auto audio = co_await native(
        connection->addTransceiver("audio", NativeDirection::sendOnly, audioTracks.front(), streams, audioEncoding));
    requireCurrent();
    // With video the audio codec waits for configureVideoPair(), which needs the mids that only
    // the applied draft provides.
    if (!m_sessionVideo) co_await configureCodec(connection, audio, false);
    // Remembers the sender with its track, because suspending audio takes the track off the sender
    // and resuming has to put the same one back.
    if (m_allowAudioSuspension) m_audioSuspension.emplace(audio.senderId, audioTracks.front());
    std::optional<std::string> draft;
    if (m_sessionVideo) {
        NativeSendEncoding videoEncoding;
        videoEncoding.maxFramerate = 30;
        auto video = co_await native(connection->addTransceiver("video", NativeDirection::sendOnly,
                                                                videoTracks.front(), streams, videoEncoding));
        requireCurrent();
        draft = co_await assignVideoMids(connection);
        requireCurrent();
        co_await configureVideoPair(connection, audio, video);
        requireCurrent();
        m_videoSenderId = video.senderId;
        m_videoSending = true;
    }
    auto offer = co_await oneWayOffer(connection);
    co_return co_await setLocal(std::move(connection), std::move(offer), true, std::move(draft));
}

// Reports whatever stopped the offer, a timeout included, as a createOffer failure with the
// original error as its cause.
QCoro::Task<NativeDescription> LocalAudioPeer::oneWayOffer(std::shared_ptr<NativePeerConnection> connection) {
    std::exception_ptr failure;
    try {
        co_return co_await native(connection->createOffer());
    } catch (...) {
        failure = std::current_exception();
    }
    throw LocalOfferError(LocalOfferFailure::createOffer, failure);
}

// Applies a first offer as the local description, the step at which WebRTC assigns mids to
// transceivers. The text is returned so that setLocal() can check that the final offer keeps the
// same bindings.
QCoro::Task<std::string> LocalAudioPeer::assignVideoMids(std::shared_ptr<NativePeerConnection> connection) {
    auto draft = co_await oneWayOffer(connection);
    requireCurrent();
    if (draft.type != "offer" || !localDescriptionShape(draft.sdp)) {
        throw LocalOfferError(LocalOfferFailure::invalidDescription);
    }
    std::exception_ptr failure;
    try {
        co_await native(connection->setLocalDescription(draft));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw LocalOfferError(LocalOfferFailure::setLocalDescription, failure);
    requireCurrent();
    co_return draft.sdp;
}

// Reads the transceivers again, since the ones returned when they were added predate their mids,
// and finds each by its sender id. Both must be unambiguous before either codec is narrowed, so a
// mismatch leaves the preferences of both untouched.
QCoro::Task<void> LocalAudioPeer::configureVideoPair(std::shared_ptr<NativePeerConnection> connection,
                                                     NativeTransceiver audio, NativeTransceiver video,
                                                     bool trackless) {
    if (audio.senderId.empty() || video.senderId.empty() || audio.senderId == video.senderId) {
        throw StateError("Original Apple media senders are unavailable");
    }
    const auto all = co_await native(connection->transceivers());
    requireCurrent();
    std::array<NativeTransceiver, 2> found;
    const std::array<std::pair<std::string, std::string>, 2> wanted{
        {{audio.senderId, "audio"}, {video.senderId, "video"}}};
    for (std::size_t at = 0; at < wanted.size(); ++at) {
        std::vector<NativeTransceiver> matches;
        std::copy_if(all.begin(), all.end(), std::back_inserter(matches),
                     [&](const NativeTransceiver& t) { return t.senderId == wanted[at].first; });
        if (matches.size() != 1) throw StateError("Original Apple media sender is unavailable");
        const auto& match = matches.front();
        // A sender made without a track (the browser monitor's) names no kind yet.
        const std::string kind = kindOf(match);
        // The mid must be present and equal to the transceiver's id: mid "0" with id "0" passes,
        // mid "0" with another id is refused. The kind must also match, except that a trackless
        // sender may have none.
        if (match.mid.empty() || match.mid != match.transceiverId ||
            (kind != wanted[at].second && !(trackless && kind.empty()))) {
            throw StateError("Original Apple media transceiver is unavailable");
        }
        found[at] = match;
    }
    if (found[0].mid == found[1].mid) throw StateError("Original Apple media identifiers are ambiguous");
    co_await configureCodec(connection, found[0], false);
    requireCurrent();
    co_await configureCodec(connection, found[1], true);
    requireCurrent();
}

// Checks a description, applies it and returns the text meant for the other side. For a video
// offer that text has its embedded candidates taken out, while the platform is given the
// description as it produced it.
QCoro::Task<std::string> LocalAudioPeer::setLocal(std::shared_ptr<NativePeerConnection> connection,
                                                  NativeDescription description, bool offer,
                                                  std::optional<std::string> draft) {
    requireCurrent();
    std::string sdp = description.sdp;
    // Text that is too long or holds a NUL is not parsed for candidates; it goes to the policy
    // check as it is.
    if (draft && sdp.size() <= kLocalDescriptionLimit && sdp.find('\0') == std::string::npos) {
        sdp = withoutEmbeddedCandidates(sdp);
    }
    const bool accepted = description.type == (offer ? "offer" : "answer") &&
                          LocalMonitorVideoPolicy::accepts(sdp, offer, m_sessionVideo, m_liveVideoMode);
    if (!accepted) {
        if (offer) throw LocalOfferError(LocalOfferFailure::invalidDescription);
        throw FormatError("Invalid local audio description");
    }
    // The codecs were chosen on the transceivers the draft described, so a final offer whose video
    // bindings differ from it is refused before it is applied.
    if (draft && localVideoBindings(*draft) != localVideoBindings(sdp)) {
        throw LocalOfferError(LocalOfferFailure::invalidDescription);
    }
    std::exception_ptr failure;
    try {
        co_await native(connection->setLocalDescription(description));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A failed offer is wrapped with its stage and cause, while a failed answer passes the
        // platform's error on unchanged.
        if (offer) throw LocalOfferError(LocalOfferFailure::setLocalDescription, failure);
        std::rethrow_exception(failure);
    }
    requireCurrent();
    co_return sdp;
}

// Narrows a transceiver to the entries of a single codec, in the order the platform lists them.
// For video, "video/VP8" at 90000 matches once lowered, while "video/H264" or "video/rtx" is
// dropped; for audio only "audio/opus" at 48000 stays. A monitor asks for sending capabilities, a
// listener for receiving ones.
QCoro::Task<void> LocalAudioPeer::configureCodec(std::shared_ptr<NativePeerConnection> connection,
                                                 NativeTransceiver transceiver, bool video) {
    const bool senderSide = m_role == LocalAudioRole::monitor;
    auto capabilities = co_await native(video ? m_sdk->videoCapabilities(senderSide)
                                              : m_sdk->audioCapabilities(senderSide));
    requireCurrent();
    std::vector<RtpCodecCapability> kept;
    const std::string wanted = video ? "video/vp8" : "audio/opus";
    const int clockRate = video ? 90000 : 48000;
    std::copy_if(capabilities.begin(), capabilities.end(), std::back_inserter(kept),
                 [&](const RtpCodecCapability& codec) {
                     return lowered(codec.mimeType) == wanted && codec.clockRate == clockRate;
                 });
    // Checked before the call because WebRTC takes an empty preference list as a return to the
    // defaults, which would undo the restriction.
    if (kept.empty()) throw UnsupportedError(video ? "Local VP8 unavailable" : "Local Opus codec unavailable");
    co_await native(connection->setCodecPreferences(transceiver.handle, std::move(kept)));
    requireCurrent();
}

// --- answer ------------------------------------------------------------------

SharedResult<std::string> LocalAudioPeer::acceptMonitorOffer(std::string offer) {
    return serial([this, offer = std::move(offer)]() {
        // Whether the session has video is read from the offer itself. The coroutine takes the
        // text by value, so it keeps its own copy across waits.
        const bool video = LocalMonitorVideoPolicy::hasVideo(offer);
        return runAcceptMonitorOffer(offer, video);
    });
}

QCoro::Task<std::string> LocalAudioPeer::runAcceptMonitorOffer(std::string offer, bool video) {
    if (m_role != LocalAudioRole::listener ||
        !LocalMonitorVideoPolicy::accepts(offer, true, video, m_liveVideoMode) || (video && !m_allowVideo)) {
        throw FormatError("Invalid monitor offer");
    }
    m_sessionVideo = video;
    auto connection = co_await prepare();
    requireCurrent();
    // The order differs by kind. A video offer is applied first, because the transceivers to
    // configure are the ones it creates. For audio alone a receiving transceiver is added and
    // narrowed to Opus first, so that applying the offer finds it ready.
    if (video) {
        co_await setRemote(connection, NativeDescription{"offer", offer});
        requireCurrent();
        co_await configureVideoReceiver(connection);
        requireCurrent();
    } else {
        auto audio = co_await native(
            connection->addTransceiver("audio", NativeDirection::receiveOnly, std::nullopt, {}, std::nullopt));
        requireCurrent();
        co_await configureCodec(connection, audio, false);
        co_await setRemote(connection, NativeDescription{"offer", offer});
    }
    auto answer = co_await native(connection->createAnswer());
    co_return co_await setLocal(std::move(connection), std::move(answer), false, std::nullopt);
}

// Pairs the two transceivers with the mids that setRemote() took from the offer, the first being
// audio and the second video. With mids "0" and "1", the transceiver of mid "0" must receive an
// audio track and that of "1" a video track, and neither may have a track to send.
QCoro::Task<void> LocalAudioPeer::configureVideoReceiver(std::shared_ptr<NativePeerConnection> connection) {
    const auto all = co_await native(connection->transceivers());
    requireCurrent();
    if (all.size() != 2 || m_remoteMids.size() != 2) throw StateError("Original Apple video receivers are unavailable");
    const std::array<std::pair<std::string, std::string>, 2> wanted{
        {{m_remoteMids.front(), "audio"}, {m_remoteMids.back(), "video"}}};
    std::array<NativeTransceiver, 2> found;
    for (std::size_t at = 0; at < wanted.size(); ++at) {
        std::vector<NativeTransceiver> matches;
        std::copy_if(all.begin(), all.end(), std::back_inserter(matches),
                     [&](const NativeTransceiver& t) { return t.mid == wanted[at].first; });
        if (matches.size() != 1) throw StateError("Original Apple video receiver is ambiguous");
        const auto& match = matches.front();
        if (match.transceiverId != wanted[at].first || match.senderTrack || !match.receiverTrack ||
            match.receiverTrack->kind != wanted[at].second) {
            throw StateError("Original Apple video receiver is unavailable");
        }
        found[at] = match;
    }
    co_await configureCodec(connection, found[0], false);
    requireCurrent();
    co_await configureCodec(connection, found[1], true);
    requireCurrent();
}

SharedResult<void> LocalAudioPeer::acceptListenerAnswer(std::string answer) {
    return serial([this, answer = std::move(answer)]() -> QCoro::Task<void> {
        // An ordinary monitor proves its capture by m_localStream. The live video sender leaves
        // that empty, so there m_videoSending stands for it.
        const bool owned = m_localStream != nullptr || (m_liveVideoMode && m_videoSending);
        // An answer is accepted once, by a monitor that has a connection and something to send.
        // After m_remoteSet a second answer is refused without reaching the platform.
        if (m_role != LocalAudioRole::monitor || !m_connection || !owned || m_remoteSet ||
            !LocalMonitorVideoPolicy::accepts(answer, false, m_sessionVideo, m_liveVideoMode)) {
            throw FormatError("Invalid listener answer");
        }
        return setRemote(m_connection, NativeDescription{"answer", answer});
    });
}

// Applies the remote description, then hands over the candidates that arrived before it, in their
// order of arrival. A candidate that fails ends the flush and fails the call, but the description
// stays applied and m_remoteSet stays true, so later candidates go straight to the connection.
QCoro::Task<void> LocalAudioPeer::setRemote(std::shared_ptr<NativePeerConnection> connection,
                                            NativeDescription description) {
    requireCurrent();
    co_await native(connection->setRemoteDescription(description));
    requireCurrent();
    m_remoteSet = true;
    m_remoteMids = remoteMediaIds(description.sdp);
    auto pending = std::exchange(m_pendingCandidates, {});
    // Counts the candidates delivered. If the second of three is refused this stays at 1, and the
    // loop below the catch gives back the shares of the second and the third.
    std::size_t flushed = 0;
    std::exception_ptr failure;
    try {
        for (; flushed < pending.size(); ++flushed) {
            const auto& waiting = pending[flushed];
            if (!candidateMatches(waiting.candidate)) throw FormatError(kCandidateMismatch);
            co_await native(connection->addCandidate(waiting.candidate));
            if (!live()) throw StateError(kRetired);
            m_candidateSizes.erase(waiting.key);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Candidates the flush did not reach leave the budget with it, so a
    // refused one cannot hold its share for the life of the peer.
    for (std::size_t at = flushed; at < pending.size(); ++at) m_candidateSizes.erase(pending[at].key);
    if (failure) std::rethrow_exception(failure);
}

// --- candidates ------------------------------------------------------------------

SharedResult<void> LocalAudioPeer::addCandidate(std::string candidate, std::optional<std::string> mid,
                                                int mediaLine) {
    // These checks and the budget run at the call, before any queueing, so a candidate still
    // waiting for its turn on the chain already counts against the limits.
    if (!live()) return SharedResult<void>::failed(StateError(kRetired));
    if (!(mediaLine == 0 || (mediaLine == 1 && m_allowVideo)) ||
        !LocalMediaPolicy::acceptsCandidate(candidate, m_liveVideoMode) ||
        (mid && !LocalMediaPolicy::mediaSectionId(*mid))) {
        return SharedResult<void>::failed(FormatError("Invalid local ICE candidate"));
    }
    const auto size = remoteCandidateSize(candidate, mid);
    std::size_t tracked = 0;
    for (const auto& [key, counted] : m_candidateSizes) tracked += counted;
    // The limits differ at the edge: a candidate that brings the total to exactly
    // kRemoteCandidateBytes is taken, while one that arrives when kRemoteCandidateCount entries
    // are already held is refused.
    if (m_candidateSizes.size() >= kRemoteCandidateCount || tracked + size > kRemoteCandidateBytes) {
        return SharedResult<void>::failed(StateError("Local ICE candidate queue full"));
    }
    const auto key = m_nextCandidateKey++;
    m_candidateSizes[key] = size;
    // Kept in a map under its key, not inside the queued operation, so that release() can drop it;
    // runAddCandidate() then finds nothing and ends quietly.
    m_trackedCandidates[key] = NativeIceCandidate{std::move(candidate), std::move(mid), mediaLine};
    // Not through serial(): the candidate must leave the budget even when the
    // liveness check refuses it.
    return m_chain.run([this, key]() { return runAddCandidate(key); });
}

QCoro::Task<void> LocalAudioPeer::runAddCandidate(std::uint64_t key) {
    // Declared first so that each way out of this function, a refusal or a failed platform call
    // included, gives the share back unless keep() is reached.
    CandidateBudgetRelease budget(m_candidateSizes, key);
    const auto tracked = m_trackedCandidates.find(key);
    if (tracked == m_trackedCandidates.end()) co_return;
    // Copied out because the erase on the next line destroys the stored one.
    const auto candidate = tracked->second;
    m_trackedCandidates.erase(tracked);
    requireCurrent();
    if (m_remoteSet) {
        if (!candidateMatches(candidate)) throw FormatError(kCandidateMismatch);
        co_await native(m_connection->addCandidate(candidate));
        requireCurrent();
    } else {
        // Without a remote description there are no mids to match yet, so the candidate waits for
        // setRemote() and goes on holding its share of the budget.
        m_pendingCandidates.push_back(PendingCandidate{key, candidate});
        budget.keep();
    }
}

bool LocalAudioPeer::candidateMatches(const NativeIceCandidate& candidate) const {
    if (!candidate.mediaLineIndex || *candidate.mediaLineIndex < 0 ||
        static_cast<std::size_t>(*candidate.mediaLineIndex) >= m_remoteMids.size()) {
        return false;
    }
    return !candidate.mid || *candidate.mid == m_remoteMids[static_cast<std::size_t>(*candidate.mediaLineIndex)];
}

// --- sending toggles ---------------------------------------------------------------

SharedResult<void> LocalAudioPeer::setAudioSending(bool enabled, std::function<bool()> stillWanted) {
    return serial([this, enabled, stillWanted = std::move(stillWanted)]() {
        return runSetAudioSending(enabled, stillWanted);
    });
}

// Suspends audio by taking the track off its sender, and resumes by putting the same track back,
// so no new offer is needed. The senders are then read back, and the call fails unless they show
// the requested state.
QCoro::Task<void> LocalAudioPeer::runSetAudioSending(bool enabled, std::function<bool()> stillWanted) {
    // The remembered sender and track exist only when the options allowed suspension and a capture
    // was offered. The caller's wish is asked here and again after the waits, since it may have
    // changed meanwhile.
    if (!m_audioSuspension || !m_connection || !stillWanted()) throw StateError("Monitor audio suspension retired");
    const auto senderId = m_audioSuspension->first;
    const auto track = m_audioSuspension->second;
    if (senderId.empty() || track.id.empty()) throw StateError("Monitor audio sender unavailable");
    auto connection = m_connection;
    std::optional<NativeTrack> replacement;
    if (enabled) replacement = track;
    co_await native(connection->replaceTrack(senderId, replacement));
    requireCurrent();
    auto senders = co_await native(connection->senders());
    requireCurrent();
    std::erase_if(senders, [&](const NativeSender& sender) { return sender.senderId != senderId; });
    // Resuming needs the remembered audio track on the sender, suspending needs a sender with no
    // track. Either way exactly one sender must carry the id, on the same connection.
    const bool confirmed =
        stillWanted() && m_connection == connection && senders.size() == 1 &&
        (enabled ? (senders.front().track && senders.front().track->id == track.id &&
                    senders.front().track->kind == "audio")
                 : !senders.front().track);
    if (!confirmed) throw StateError("Monitor audio suspension unconfirmed");
}

SharedResult<void> LocalAudioPeer::setVideoSending(bool enabled) {
    return serial([this, enabled]() { return runSetVideoSending(enabled); });
}

// Pauses video through the active flag of the sender's encodings and leaves the track attached,
// unlike the audio toggle. m_videoSending changes only after the platform has accepted the
// parameters, so a refusal keeps the earlier value.
QCoro::Task<void> LocalAudioPeer::runSetVideoSending(bool enabled) {
    if (m_role != LocalAudioRole::monitor || !m_sessionVideo || !m_videoSenderId || !m_connection) {
        throw StateError("No locally selected video sender");
    }
    auto connection = m_connection;
    const auto senderId = *m_videoSenderId;
    auto parameters = co_await native(connection->senderParameters(senderId));
    requireCurrent();
    // Without this check an empty list would leave the loop with nothing to change, and the call
    // would report success.
    if (parameters.encodings.empty()) throw StateError("Video encoding unavailable");
    for (auto& encoding : parameters.encodings) encoding.active = enabled;
    bool refused = false;
    try {
        co_await native(connection->setSenderParameters(senderId, std::move(parameters)));
    } catch (const std::exception& error) {
        warn(std::string("video sender parameters refused: ") + error.what());
        refused = true;
    }
    if (refused) throw StateError("Video suspension unavailable");
    requireCurrent();
    m_videoSending = enabled;
}

// --- live video sender -------------------------------------------------------------

SharedResult<std::string> LocalAudioPeer::startLiveVideo() {
    return serial([this]() { return runStartLiveVideo(); });
}

// Opens the capture only once the connection is ready. The stream is not kept in m_localStream, so
// release() does not stop or dispose of it.
QCoro::Task<std::string> LocalAudioPeer::runStartLiveVideo() {
    if (!m_captureOpener) throw StateError("Live video capture unavailable");
    m_sessionVideo = true;
    auto connection = co_await prepare();
    requireCurrent();
    auto opened = m_captureOpener();
    auto stream = co_await withTimeout(m_timers, m_nativeCallBound, opened, kNativeTimedOut, m_cancel.token());
    requireCurrent();
    co_return co_await offerWithCapture(std::move(connection), std::move(stream));
}

// --- browser monitor ----------------------------------------------------------------

namespace {
constexpr const char* kBrowserGestureRetired = "Browser monitor gesture retired";
constexpr std::chrono::seconds kBrowserGathering{30};
}  // namespace

SharedResult<BrowserMonitorOffer> LocalAudioPeer::prepareBrowserMonitor(bool video) {
    return serial([this, video]() { return runPrepareBrowserMonitor(video); });
}

// Makes an offer before any capture exists. The transceivers are added without tracks and the
// audio session is not prepared; the sender ids are kept so that runCaptureForBrowserMonitor() can
// attach tracks later without another offer.
QCoro::Task<BrowserMonitorOffer> LocalAudioPeer::runPrepareBrowserMonitor(bool video) {
    if (m_role != LocalAudioRole::monitor || m_liveVideoMode || (video && !m_allowVideo)) {
        throw StateError("Browser monitor media unavailable");
    }
    m_sessionVideo = video;
    auto connection = co_await prepare(false);
    NativeSendEncoding audioEncoding;
    audioEncoding.maxBitrate = 20000;
    auto audio = co_await native(
        connection->addTransceiver("audio", NativeDirection::sendOnly, std::nullopt, {}, audioEncoding));
    requireCurrent();
    if (!video) co_await configureCodec(connection, audio, false);
    m_audioSenderId = audio.senderId;
    std::optional<std::string> draft;
    if (video) {
        NativeSendEncoding videoEncoding;
        videoEncoding.maxFramerate = 30;
        auto camera = co_await native(
            connection->addTransceiver("video", NativeDirection::sendOnly, std::nullopt, {}, videoEncoding));
        requireCurrent();
        draft = co_await assignVideoMids(connection);
        requireCurrent();
        // The last argument lets senders without a track pass although they name no kind.
        co_await configureVideoPair(connection, audio, camera, true);
        requireCurrent();
        m_videoSenderId = camera.senderId;
    }
    co_return co_await gatheredOffer(std::move(connection), std::move(draft));
}

// Makes an offer and waits until candidate gathering is complete, so that the description read
// back at the end can carry the candidates and be sent as one piece.
QCoro::Task<BrowserMonitorOffer> LocalAudioPeer::gatheredOffer(std::shared_ptr<NativePeerConnection> connection,
                                                               std::optional<std::string> draft) {
    SharedResult<void> gathered;
    // The waiter is in place before the description is applied, because gathering may complete
    // while that call is still being awaited.
    m_gatheringWaiter = gathered;
    std::exception_ptr failure;
    std::optional<BrowserMonitorOffer> owned;
    try {
        auto offer = co_await oneWayOffer(connection);
        co_await setLocal(connection, std::move(offer), true, std::move(draft));
        const NativeGatheringState state = connection->gatheringState();
        requireCurrent();
        // Gathering may already be complete at this point, with no further event to come, so the
        // state is read once as well as listened for.
        if (state == NativeGatheringState::complete && !gathered.isFinished()) gathered.complete();
        // Gathering has its own limit of 30 seconds instead of the bound for single platform
        // calls. close() also ends this wait by failing the waiter.
        co_await withTimeout(m_timers, kBrowserGathering, gathered, "ICE gathering did not complete in time",
                             m_cancel.token());
        requireCurrent();
        // Read from the connection again, since the text that setLocal() returned predates the end
        // of gathering.
        const auto local = co_await native(connection->localDescription());
        requireCurrent();
        if (local) owned = BrowserMonitorDescription::ownedOffer(local->sdp, m_sessionVideo);
        if (!owned) throw FormatError("Invalid browser monitor offer");
    } catch (...) {
        failure = std::current_exception();
    }
    if (m_gatheringWaiter && m_gatheringWaiter->sameAs(gathered)) m_gatheringWaiter.reset();
    if (failure) std::rethrow_exception(failure);
    co_return BrowserMonitorOffer(*owned);
}

void LocalAudioPeer::onGatheringState(NativeGatheringState state) {
    // The finished check keeps the waiter from being settled twice when gatheredOffer() or close()
    // has got there first.
    if (state == NativeGatheringState::complete && m_gatheringWaiter && !m_gatheringWaiter->isFinished()) {
        m_gatheringWaiter->complete();
    }
}

SharedResult<Bytes> LocalAudioPeer::reserveBrowserMonitorAnswer(std::string answer) {
    return serial([this, answer = std::move(answer)]() -> QCoro::Task<Bytes> {
        const auto found = BrowserMonitorDescription::fingerprint(answer, false, m_sessionVideo);
        // An answer can be held only after an offer was prepared, only one at a time, and not once
        // a remote description is set.
        if (!m_audioSenderId || m_reservedAnswer || m_remoteSet || !found) {
            throw FormatError("Invalid browser monitor answer");
        }
        // The answer is only held here and its fingerprint returned. It is applied by
        // runCaptureForBrowserMonitor(), after the capture has been attached.
        m_reservedAnswer = answer;
        co_return Bytes(*found);
    });
}

SharedResult<void> LocalAudioPeer::captureForBrowserMonitor(std::function<bool()> gesture) {
    return serial([this, gesture = std::move(gesture)]() { return runCaptureForBrowserMonitor(gesture); });
}

// Opens the capture, attaches its tracks to the prepared senders, confirms them and only then
// applies the held answer. The tracks are therefore in place before the remote description lets
// the connection proceed.
QCoro::Task<void> LocalAudioPeer::runCaptureForBrowserMonitor(std::function<bool()> gesture) {
    if (!m_audioSenderId || !m_reservedAnswer || m_remoteSet || m_localStream || !m_connection ||
        (m_sessionVideo && !m_videoSenderId)) {
        throw StateError("Browser monitor peer not ready");
    }
    // Run again after the waits, because both the peer and the gesture that permitted the capture
    // may end during one. The references it captures stay valid, as they belong to this coroutine.
    const auto stillWanted = [&] {
        requireCurrent();
        if (!gesture()) throw StateError(kBrowserGestureRetired);
    };
    auto connection = m_connection;
    stillWanted();
    stillWanted();  // the audio preparation step has nothing to do here
    auto stream = co_await native(m_sdk->capture(localCaptureConstraints(m_sessionVideo)));
    // Kept before the gesture is checked again, so a capture whose gesture ended while it opened
    // remains known to release().
    m_localStream = stream;
    stillWanted();
    const auto audioTracks = stream->audioTracks();
    const auto videoTracks = stream->videoTracks();
    if (audioTracks.size() != 1 || videoTracks.size() != (m_sessionVideo ? 1U : 0U)) {
        throw StateError("Browser monitor tracks unavailable");
    }
    std::vector<std::pair<std::string, NativeTrack>> pairs{{*m_audioSenderId, audioTracks.front()}};
    if (m_sessionVideo) pairs.emplace_back(*m_videoSenderId, videoTracks.front());
    for (const auto& [senderId, track] : pairs) {
        co_await native(connection->replaceTrack(senderId, track));
        stillWanted();
    }
    const auto senders = co_await native(connection->senders());
    stillWanted();
    for (const auto& pair : pairs) {
        const std::string& senderId = pair.first;
        const NativeTrack& track = pair.second;
        std::vector<NativeSender> matches;
        std::copy_if(senders.begin(), senders.end(), std::back_inserter(matches),
                     [&](const NativeSender& sender) { return sender.senderId == senderId; });
        // Exactly one sender must carry each id and hold the very track that was attached;
        // anything else fails before the answer is applied.
        if (matches.size() != 1 || !matches.front().track || matches.front().track->kind != track.kind ||
            matches.front().track->id != track.id) {
            throw StateError("Browser monitor attachment unconfirmed");
        }
    }
    std::string answer = std::move(*m_reservedAnswer);
    // The held answer is given up before it is applied, so if applying it fails, another capture
    // attempt is refused for want of a reservation.
    m_reservedAnswer.reset();
    co_await setRemote(connection, NativeDescription{"answer", std::move(answer)});
    stillWanted();
    m_videoSending = m_sessionVideo;
}

// --- close -------------------------------------------------------------------------

SharedResult<void> LocalAudioPeer::close() {
    // Takes effect at once, ahead of the queue: operations still waiting on the chain will fail
    // their liveness check instead of starting.
    m_closed = true;
    m_reservedAnswer.reset();
    // The operation waiting on gathering holds up the chain, so failing its waiter lets the drain
    // below finish without sitting out the gathering limit.
    if (m_gatheringWaiter && !m_gatheringWaiter->isFinished()) m_gatheringWaiter->fail(std::make_exception_ptr(StateError(kRetired)));
    // Targets compare themselves with this pointer, so one handed out earlier stops being current
    // here.
    m_audioTarget.reset();
    m_receivedVideoTrack.reset();
    m_videoSending = false;
    // Callers join a close under way. Once it has ended, a further call runs release() again,
    // which skips a connection or stream already disposed of because its pointer is empty.
    if (m_closeInProgress) return *m_closeInProgress;
    SharedResult<void> closing;
    m_closeInProgress = closing;
    auto tail = m_chain.drained();
    m_tasks.start(
        [this, closing, tail]() -> QCoro::Task<void> {
            // Release starts only after the chain has drained, so it does not dispose of a
            // connection that a queued operation is still using.
            co_await tail;
            std::exception_ptr failure;
            try {
                co_await release();
            } catch (...) {
                failure = std::current_exception();
            }
            // Forgotten first, so a caller that sees the failure can try again.
            if (m_closeInProgress && m_closeInProgress->sameAs(closing)) m_closeInProgress.reset();
            if (failure) {
                closing.fail(failure);
            } else {
                closing.complete();
            }
        },
        "local media close");
    return closing;
}

QCoro::Task<void> LocalAudioPeer::release() {
    // A failure in this step leaves the connection and the capture in place, and a later close()
    // starts again from here.
    if (m_beforeRelease) {
        auto step = m_beforeRelease();
        co_await native(std::move(step));
    }
    std::exception_ptr failure;
    if (m_connection) {
        auto connection = m_connection;
        connection->setEvents(nullptr);
        try {
            // A std::exception from closing is only logged, because disposal is the step that
            // counts. If disposal fails, m_connection is kept so that the next close() can try it
            // again.
            co_await native(connection->close());
        } catch (const std::exception& error) {
            warn(std::string("closing the connection failed: ") + error.what());
        }
        try {
            co_await native(connection->dispose());
            m_connection.reset();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Runs even when the connection could not be disposed of, so that a failure there does not
    // leave the capture open.
    if (m_localStream) {
        auto stream = m_localStream;
        auto tracks = stream->audioTracks();
        const auto video = stream->videoTracks();
        tracks.insert(tracks.end(), video.begin(), video.end());
        for (const auto& track : tracks) {
            // Each track has its own try, so one that cannot be stopped does not keep the rest
            // running.
            try {
                stream->stopTrack(track.id);
            } catch (const std::exception& error) {
                warn(std::string("stopping a capture track failed: ") + error.what());
            }
        }
        try {
            co_await native(stream->dispose());
            m_localStream.reset();
        } catch (...) {
            // The connection's failure, being the earlier, is the one reported.
            if (!failure) failure = std::current_exception();
        }
    }
    m_pendingCandidates.clear();
    m_candidateSizes.clear();
    m_trackedCandidates.clear();
    // The peer counts as released, and the end of events is announced, only when nothing failed.
    // After a failure both wait for a close() that succeeds, and m_eventsClosed keeps the
    // announcement to one.
    if (failure) std::rethrow_exception(failure);
    m_audioSuspension.reset();
    m_released = true;
    if (!m_eventsClosed) {
        m_eventsClosed = true;
        Q_EMIT eventsEnded();
    }
}

// --- events ------------------------------------------------------------------------

void LocalAudioPeer::onLocalCandidate(const NativeIceCandidate& candidate) {
    if (!live()) return;
    // WebRTC can signal the end of candidates with an empty candidate; that carries nothing to
    // send on and is dropped, as is one without a media line.
    if (!candidate.candidate || candidate.candidate->empty() || !candidate.mediaLineIndex) return;
    const int index = *candidate.mediaLineIndex;
    if (!(index == 0 || (index == 1 && m_sessionVideo))) return;
    if (!LocalMediaPolicy::acceptsCandidate(*candidate.candidate, m_liveVideoMode)) return;
    publish(LocalAudioCandidate{index, *candidate.candidate, candidate.mid});
}

void LocalAudioPeer::onConnectionState(NativeConnectionState state) { publish(LocalAudioConnection{state}); }

void LocalAudioPeer::onTrack(const NativeTrackEvent& event) {
    if (!live()) return;
    const auto& kind = event.track.kind;
    if (m_role == LocalAudioRole::listener && kind == "audio") {
        acceptAudioTrack(event);
        return;
    }
    if (m_role == LocalAudioRole::listener && kind == "video" && m_sessionVideo) {
        acceptVideoTrack(event);
        return;
    }
    // Reached for a track sent to a monitor, or for one that is neither audio nor expected video
    // at a listener. The failure is published before the close, since publish() drops whatever
    // comes after it.
    publish(LocalAudioFailure{std::make_exception_ptr(StateError("Unexpected incoming media"))});
    closeAfterUnexpectedMedia();
}

void LocalAudioPeer::closeAfterUnexpectedMedia() {
    auto closing = close();
    m_tasks.start(
        [this, closing]() -> QCoro::Task<void> {
            std::exception_ptr failure;
            try {
                co_await closing;
            } catch (...) {
                failure = std::current_exception();
            }
            // Emitted directly because the peer is closed by now and publish() would discard it.
            // Once events have ended nothing more is sent.
            if (failure && !m_eventsClosed) Q_EMIT published(LocalAudioFailure{failure});
        },
        "local media close after unexpected media");
}

void LocalAudioPeer::acceptAudioTrack(const NativeTrackEvent& event) {
    // A new audio track replaces the earlier target. The track is published even when targetFrom()
    // finds no acceptable target; only recordingTarget() then yields nothing.
    m_audioTarget.reset();
    m_audioTarget = targetFrom(event);
    publish(LocalAudioTrack{event.track, event.streams});
}

// Builds a recording target only when event, receiver and stream agree on one remote audio track.
// An owner tag of "local" is refused, as is an identifier that fails the check or, in a session
// without video, a stream that also carries video.
std::shared_ptr<BorrowedAudioTarget> LocalAudioPeer::targetFrom(const NativeTrackEvent& event) const {
    if (event.streams.size() != 1) return nullptr;
    const auto& stream = event.streams.front();
    if (stream.ownerTag == "local" || !acceptableMediaIdentifier(stream.ownerTag) ||
        !acceptableMediaIdentifier(stream.id) || !acceptableMediaIdentifier(event.track.id) ||
        !acceptableMediaIdentifier(event.receiverId)) {
        return nullptr;
    }
    if (!event.receiverTrack || event.receiverTrack->kind != "audio" || event.receiverTrack->id != event.track.id) {
        return nullptr;
    }
    if (stream.audioTracks.size() != 1 || stream.audioTracks.front().id != event.track.id) return nullptr;
    if (!m_sessionVideo && !stream.videoTracks.empty()) return nullptr;
    std::weak_ptr<char> lifetime = m_lifetime;
    // The cast is needed because live() is not const: it may set m_closed.
    auto* self = const_cast<LocalAudioPeer*>(this);
    return std::make_shared<BorrowedAudioTarget>(
        stream.ownerTag, event.receiverId, event.track.id, stream.id,
        [lifetime, self](const BorrowedAudioTarget& target) {
            // The lifetime is tested first, so a target that outlives the peer answers without
            // touching it. The pointer comparison then retires a target as soon as another takes
            // its place.
            return !lifetime.expired() && self->live() && self->m_audioTarget.get() == &target;
        });
}

bool LocalAudioPeer::validVideo(const NativeTrackEvent& event) const {
    if (event.streams.size() != 1) return false;
    const auto& stream = event.streams.front();
    if (!acceptableMediaIdentifier(stream.ownerTag) || stream.ownerTag == "local" ||
        !acceptableMediaIdentifier(stream.id) || !acceptableMediaIdentifier(event.receiverId) ||
        !acceptableMediaIdentifier(event.track.id)) {
        return false;
    }
    if (!event.receiverTrack || event.receiverTrack->kind != "video" || event.receiverTrack->id != event.track.id) {
        return false;
    }
    return stream.videoTracks.size() == 1 && stream.videoTracks.front().id == event.track.id;
}

void LocalAudioPeer::acceptVideoTrack(const NativeTrackEvent& event) {
    // A peer accepts one video track in its life. A second track, or one that does not hold
    // together, ends the video already being received, and m_videoEnded refuses later ones.
    if (m_videoEnded || m_receivedVideoTrack || !validVideo(event)) {
        endVideo();
        return;
    }
    const auto& stream = event.streams.front();
    m_receivedVideoTrack = event.track;
    m_receivedVideoStreamId = stream.id;
    std::weak_ptr<char> lifetime = m_lifetime;
    m_videoTarget = std::make_shared<BorrowedVideoTarget>(
        stream.ownerTag, event.receiverId, event.track.id, stream.id,
        [lifetime, this](const BorrowedAudioTarget& target) {
            return !lifetime.expired() && live() && m_videoTarget.get() == &target;
        });
    publish(LocalAudioTrack{event.track, event.streams});
}

// Withdraws the video and the combined target but leaves the audio target, so recording the sound
// alone can go on. m_sessionVideo is untouched, so hasVideo() still tells of the session's kind
// and not of a track being received.
void LocalAudioPeer::endVideo() {
    m_videoTarget.reset();
    m_combinedTarget.reset();
    m_receivedVideoTrack.reset();
    m_receivedVideoStreamId.reset();
    m_videoEnded = true;
    publish(LocalVideoEnded{});
}

void LocalAudioPeer::onStreamRemoved(const NativeStreamInfo& stream) {
    if (live() && m_receivedVideoStreamId && *m_receivedVideoStreamId == stream.id) endVideo();
    // Tested after the video, not instead of it, because one stream can carry both. live() is
    // asked again since a receiver of the event just published may have closed the peer.
    if (live() && m_audioTarget && m_audioTarget->streamId() == stream.id) {
        m_audioTarget.reset();
        publish(LocalAudioFailure{std::make_exception_ptr(StateError("Received audio stream removed"))});
    }
}

void LocalAudioPeer::onTrackRemoved(const NativeTrack& track) {
    // Track ids are compared here, so losing the video track alone leaves the audio target
    // current, and the other way round.
    if (live() && m_receivedVideoTrack && m_receivedVideoTrack->id == track.id) endVideo();
    if (live() && m_audioTarget && m_audioTarget->trackId() == track.id) {
        m_audioTarget.reset();
        publish(LocalAudioFailure{std::make_exception_ptr(StateError("Received audio track removed"))});
    }
}

// --- received media ----------------------------------------------------------------

bool LocalAudioPeer::hasVideo() { return live() && m_sessionVideo; }

std::optional<NativeTrack> LocalAudioPeer::receivedVideo() {
    if (!live()) return std::nullopt;
    return m_receivedVideoTrack;
}

std::shared_ptr<LocalAudioRecordingTarget> LocalAudioPeer::recordingTarget() {
    if (m_liveVideoMode || !m_audioTarget || !m_audioTarget->current()) return nullptr;
    return m_audioTarget;
}

std::shared_ptr<LocalAudioRecordingTarget> LocalAudioPeer::videoRecordingTarget() {
    if (m_liveVideoMode) return nullptr;
    auto audio = m_audioTarget;
    auto video = m_videoTarget;
    if (!audio || !video || !audio->current() || !video->current()) return nullptr;
    // Sound and picture must come from the same connection and the same stream, yet through
    // different receivers and tracks; otherwise they are not offered as one recording.
    if (audio->peerConnectionId() != video->peerConnectionId() || audio->streamId() != video->streamId() ||
        audio->receiverId() == video->receiverId() || audio->trackId() == video->trackId()) {
        return nullptr;
    }
    // The same pair gives back the same object. A new one would replace m_combinedTarget and so
    // make the target handed out before stop being current.
    if (m_combinedTarget && m_combinedTarget->audio() == audio && m_combinedTarget->video() == video) {
        if (m_combinedTarget->current()) return m_combinedTarget;
        return nullptr;
    }
    std::weak_ptr<char> lifetime = m_lifetime;
    m_combinedTarget = std::make_shared<BorrowedAudioVideoTarget>(
        audio, video, [lifetime, this](const BorrowedAudioVideoTarget& target) {
            // The combined target also ends when either of its parts is replaced, even if the peer
            // itself is still current.
            return !lifetime.expired() && live() && m_combinedTarget.get() == &target &&
                   m_audioTarget == target.audio() && m_videoTarget == target.video();
        });
    return m_combinedTarget;
}

SharedResult<std::optional<ReceivedAudioBytes>> LocalAudioPeer::receivedAudioBytes() {
    using Result = SharedResult<std::optional<ReceivedAudioBytes>>;
    if (!live() || m_role != LocalAudioRole::listener || !m_connection) return Result::completed(std::nullopt);
    return m_audioBytesRead.run([this]() { return readAudioBytes(); });
}

SharedResult<std::optional<ReceivedVideoFrames>> LocalAudioPeer::receivedVideoFrames() {
    using Result = SharedResult<std::optional<ReceivedVideoFrames>>;
    if (!live() || m_role != LocalAudioRole::listener || !m_connection || !m_receivedVideoTrack) {
        return Result::completed(std::nullopt);
    }
    return m_videoFramesRead.run([this]() { return readVideoFrames(); });
}

QCoro::Task<std::vector<NativeStatsReport>> LocalAudioPeer::readNativeStats() {
    auto connection = m_connection;
    // The operation holds its own reference to the connection, so release() may clear m_connection
    // while the statistics are still being read.
    auto read = m_statsRead.run([this, connection]() { return native(connection->stats()); });
    co_return co_await read;
}

QCoro::Task<std::optional<ReceivedAudioBytes>> LocalAudioPeer::readAudioBytes() {
    const auto reports = co_await readNativeStats();
    // Asked again after the wait: figures that arrive once the peer has retired are given as no
    // value, not as an error.
    if (!live()) co_return std::nullopt;
    co_return receivedAudioBytesFrom(reports);
}

QCoro::Task<std::optional<ReceivedVideoFrames>> LocalAudioPeer::readVideoFrames() {
    const auto reports = co_await readNativeStats();
    // The video may have ended during the read, in which case the frame counts no longer belong to
    // a received track.
    if (!live() || !m_receivedVideoTrack) co_return std::nullopt;
    co_return receivedVideoFramesFrom(reports);
}

}  // namespace ulvox
