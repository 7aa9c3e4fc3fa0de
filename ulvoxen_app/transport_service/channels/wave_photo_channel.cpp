/*
 * Carries profile photo traffic for one pending wave between a secure session and the photo
 * network. Incoming session messages go through `receive`, which sends queries and requests to the
 * source link and other controls to the latest consultation; outgoing ones leave through each
 * link's `send`, with a check that looks at the state again. Both directions share one admission
 * object, so closing it in `finish` or `retire` shuts them together. Callbacks hold the channel
 * weakly, while the running finish and close tasks hold it strongly. Closing work is started once
 * and its shared result handed to later callers.
 */
#include "ulvoxen_app/transport_service/channels/wave_photo_channel.h"

#include <exception>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QObject>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/session/wave_photo.h"

namespace ulvox {

// The scope of a channel's source link: it names the channel to the
// network's wave-source lookup.
struct WavePhotoChannel::SourceScope final : ProfilePhotoScope {
    explicit SourceScope(std::weak_ptr<WavePhotoChannel> owner) : channel(std::move(owner)) {}
    // Weak because the channel owns its source link and the link owns this scope; a strong pointer
    // would close a cycle and keep the channel alive.
    std::weak_ptr<WavePhotoChannel> channel;
};

namespace {

// The scope of a consultation link: its read permit.
struct WavePermitScope final : ProfilePhotoScope {
    // Shares ownership, so the permit object lives at least as long as any copy of the link that
    // carries this scope. The link's callbacks hold the same permit weakly.
    explicit WavePermitScope(std::shared_ptr<WavePhotoReadPermit> held) : permit(std::move(held)) {}
    std::shared_ptr<WavePhotoReadPermit> permit;
};

// Awaits every result, then rethrows the first failure among `reported`.
QCoro::Task<void> settleWavePhotoWork(std::vector<SharedResult<void>> reported, std::vector<SharedResult<void>> ignored) {
    // A failure doesn't end the wait: with three results of which the first and third fail, all
    // three are awaited and the first one's error is thrown at the end. Callers can therefore rely
    // on the work having ended, even when this throws.
    std::exception_ptr first;
    for (auto& result : reported) {
        try {
            co_await result;
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    // These are awaited for their end alone, and their errors are dropped.
    for (auto& result : ignored) {
        try {
            co_await result;
        } catch (...) {
        }
    }
    if (first) std::rethrow_exception(first);
}

}  // namespace

// --- the consultation ---------------------------------------------------------------

WavePhotoConsultation::WavePhotoConsultation(std::weak_ptr<WavePhotoChannel> channel,
                                             std::shared_ptr<WavePhotoReadPermit> permit, ProfilePhotoLink link,
                                             std::shared_ptr<ProfilePhotoDownload> download)
    : m_channel(std::move(channel)),
      m_permit(std::move(permit)),
      m_link(std::move(link)),
      m_download(std::move(download)) {}

// Either half can end the read: the permit also goes when the channel retires, the download when
// it is closed or stops being current itself.
bool WavePhotoConsultation::current() { return m_permit->current() && m_download->current(); }

QCoro::Task<std::optional<ProfileThumbnail>> WavePhotoConsultation::request(std::function<bool()> check) {
    auto requesting = m_download->request(std::move(check));
    co_return co_await std::move(requesting);
}

SharedResult<void> WavePhotoConsultation::close() {
    // A second call returns the first call's result, so neither the drain nor `forget` is started
    // twice.
    if (m_closing) return *m_closing;
    // The permit goes first. The link's `current` and its send check both test it, so they already
    // answer false by the time the download closes.
    m_permit->close();
    m_download->close();
    const auto channel = m_channel.lock();
    // Without a channel there is no network to reach through it, and the drain counts as done.
    auto draining = channel ? SharedResult<void>::fromTask(channel->m_photos->drainRetired(m_link))
                            : SharedResult<void>::completed();
    // The lambda captures nothing and takes its state as parameters, because a coroutine keeps
    // parameters in its own frame, while captures would die with the temporary closure.
    m_closing = SharedResult<void>::fromTask(
        [](std::weak_ptr<WavePhotoChannel> weak, SharedResult<void> drain,
           const WavePhotoConsultation* self) -> QCoro::Task<void> {
            std::exception_ptr failure;
            try {
                co_await drain;
            } catch (...) {
                // The error is kept back so that the channel forgets this consultation even after
                // a failed drain; it is rethrown afterwards for whoever awaits the result.
                failure = std::current_exception();
            }
            // `self` serves as a key here: `forget` compares the address and doesn't read through
            // it.
            if (const auto owner = weak.lock()) owner->forget(self);
            if (failure) std::rethrow_exception(failure);
        }(m_channel, std::move(draining), this));
    return *m_closing;
}

// --- the channel --------------------------------------------------------------------

std::shared_ptr<WavePhotoChannel> WavePhotoChannel::create(std::function<void()> onChanged,
                                                           std::function<bool()> requestCurrent,
                                                           std::shared_ptr<ProfilePhotoNetwork> photos,
                                                           std::string peerId, SecureSession& session,
                                                           std::optional<ProfilePhotoSource> source) {
    // Uses `new` because the constructor is private and out of reach for `std::make_shared`.
    std::shared_ptr<WavePhotoChannel> channel(new WavePhotoChannel(std::move(onChanged), std::move(requestCurrent),
                                                                   std::move(photos), std::move(peerId), session,
                                                                   std::move(source)));
    // The link and the subscriptions need a weak pointer to the channel, which exists only once a
    // shared pointer owns it. That is why they are set up here and not in the constructor.
    const std::weak_ptr<WavePhotoChannel> weak = channel;
    // 2
    ProfilePhotoLink& link = channel->m_sourceLink;
    link.deviceId = channel->m_peerId;
    link.scope = std::make_shared<const SourceScope>(weak);
    link.purpose = ProfilePhotoPurpose::waveRequest;
    // The same admission object goes into each consultation's link, so one close covers serving
    // and reading alike.
    link.admission = channel->m_admission;
    link.current = [weak] {
        const auto locked = weak.lock();
        return locked && locked->sourceCurrent();
    };
    link.send = [weak](ProfilePhotoControl control, std::function<bool()> stillWanted) -> QCoro::Task<void> {
        const auto locked = weak.lock();
        SecureSession* target = locked ? locked->session() : nullptr;
        if (target == nullptr) throw ProfilePhotoCancelled();
        // Handed to the session along with the message and locks the channel anew, so a channel
        // that was retired or destroyed in the meantime makes it false. An empty `stillWanted`
        // adds no condition.
        auto check = [weak, stillWanted = std::move(stillWanted)] {
            const auto still = weak.lock();
            return still && still->sourceCurrent() && (!stillWanted || stillWanted());
        };
        auto sending = target->sendWavePhoto(control, std::move(check));
        co_await sending;
    };
    // 3
    channel->m_packets = QObject::connect(&session, &SecureSession::wavePhotoReceived, &session,
                                          [weak](const ReceivedWavePhoto& photo) {
                                              // The lock also keeps the channel alive while
                                              // `receive` runs, even if a callback drops the last
                                              // outside reference.
                                              if (const auto locked = weak.lock()) locked->receive(photo);
                                          });
    channel->m_states = QObject::connect(&session, &SecureSession::stateChanged, &session, [weak](SessionState state) {
        if (state != SessionState::closed) return;
        // Nobody awaits the result here; a later caller of `close` gets the same one and sees any
        // failure.
        if (const auto locked = weak.lock()) (void)locked->close();
    });
    return channel;
}

WavePhotoChannel::WavePhotoChannel(std::function<void()> onChanged, std::function<bool()> requestCurrent,
                                   std::shared_ptr<ProfilePhotoNetwork> photos, std::string peerId,
                                   SecureSession& session, std::optional<ProfilePhotoSource> source)
    : m_session(&session),
      m_peerId(std::move(peerId)),
      m_photos(std::move(photos)),
      m_requestCurrent(std::move(requestCurrent)),
      m_onChanged(std::move(onChanged)),
      m_source(std::move(source)) {}

// Covers a channel dropped without `close`. After a close the connections are already gone and
// disconnecting again does nothing.
WavePhotoChannel::~WavePhotoChannel() {
    QObject::disconnect(m_packets);
    QObject::disconnect(m_states);
}

// More than a query: a failed owner check retires the channel for good. A session that isn't
// wave-ready, or whose peer profile is absent or has another id, just gives false for now, and a
// later call may give true.
bool WavePhotoChannel::current() {
    // 1
    if (m_retired || m_finished || m_session.isNull() || m_session->state() == SessionState::closed) return false;
    // 2
    bool owner = false;
    try {
        // An empty callback or one that throws counts as a failed owner check, so it retires the
        // channel too.
        owner = m_requestCurrent && m_requestCurrent();
    } catch (...) {
        owner = false;
    }
    if (!owner) {
        retire();
        return false;
    }
    // 3
    const auto& peer = m_session->peerProfile();
    return m_session->waveReady() && peer && peer->id == m_peerId;
}

// Adds the serving side's conditions to `current`. A source whose own check is empty, false or
// throwing gives false but doesn't retire the channel, so consultations and a photo-less presence
// remain possible.
bool WavePhotoChannel::sourceCurrent() {
    if (!current() || m_session.isNull() || !m_session->localWaveBand() || !m_source) return false;
    try {
        return m_source->current && m_source->current();
    } catch (...) {
        return false;
    }
}

// Swallows and logs listener errors. Otherwise a throwing listener would break message handling in
// `receive`, or fail a finish whose work is already complete.
void WavePhotoChannel::changed() {
    if (!m_onChanged) return;
    try {
        m_onChanged();
    } catch (...) {
        qCWarning(lcAsync) << "Wave photo change not reported:"
                           << describeException(std::current_exception()).c_str();
    }
}

void WavePhotoChannel::receive(const ReceivedWavePhoto& photo) {
    // 1
    if (!current() || !m_admission->open()) return;
    // 2
    if (photo.method == WavePhotoMethod::presence) {
        // A presence message is passed on as a bare change notice; its content isn't stored here.
        changed();
        return;
    }
    if (!photo.control) return;
    const ReceivedProfilePhotoControl& control = *photo.control;
    // 3
    if (control.method == ProfilePhotoMethod::query || control.method == ProfilePhotoMethod::request) {
        // Queries and requests come from a peer that wants our photo, so they belong to the source
        // link. When the source doesn't hold they are dropped without an answer from here.
        if (sourceCurrent()) m_photos->receive(m_sourceLink, control);
        return;
    }
    // 4
    if (m_consultation && m_consultation->current()) m_photos->receive(m_consultation->link(), control);
}

// The order of the tests matters: an announcement already started is returned even if the channel
// has since ended, while a refusal isn't stored, so a later call can still succeed.
SharedResult<void> WavePhotoChannel::announce() {
    // 1
    if (m_session.isNull() || !m_session->localWaveBand()) return SharedResult<void>::completed();
    // 2
    if (m_announcing) return *m_announcing;
    // 3
    if (!current() || !m_admission->open()) return SharedResult<void>::failed(ProfilePhotoCancelled());
    // 4
    const bool offered = sourceCurrent();
    const std::weak_ptr<WavePhotoChannel> weak = weak_from_this();
    // The promise made in `offered` must still hold when the check runs. If a photo was offered,
    // the source must still be current; if none was, the channel alone has to be.
    auto check = [weak, offered] {
        const auto locked = weak.lock();
        return locked && locked->current() && (!offered || locked->sourceCurrent());
    };
    m_announcing = m_session->sendWavePhotoPresence(offered, std::move(check));
    return *m_announcing;
}

// Throws instead of returning null, and registers the consultation as the last step, so a failure
// leaves no half-made one behind.
std::shared_ptr<WavePhotoConsultation> WavePhotoChannel::open(std::function<bool()> readCheck) {
    // 1
    if (!current() || !m_admission->open()) throw ProfilePhotoCancelled();
    // 2
    if (m_consultation && !m_consultation->current()) {
        // A stale consultation gives up its permit and download before the session is asked for a
        // new permit. Its drain goes on unawaited, and it stays in the set until that ends.
        auto closing = m_consultation->close();
        (void)closing;
    }
    // 3
    std::shared_ptr<WavePhotoReadPermit> permit = m_session->beginWavePhotoRead(std::move(readCheck));
    // 4
    const std::weak_ptr<WavePhotoChannel> weak = weak_from_this();
    const std::weak_ptr<WavePhotoReadPermit> weakPermit = permit;
    ProfilePhotoLink link;
    link.deviceId = m_peerId;
    link.scope = std::make_shared<const WavePermitScope>(permit);
    link.purpose = ProfilePhotoPurpose::waveRequest;
    link.admission = m_admission;
    // Needs both the channel and this one permit, so closing a consultation ends its link without
    // touching the channel or other reads.
    link.current = [weak, weakPermit] {
        const auto locked = weak.lock();
        const auto reading = weakPermit.lock();
        return locked && reading && locked->current() && reading->current();
    };
    link.send = [weak, weakPermit](ProfilePhotoControl control, std::function<bool()> stillWanted) -> QCoro::Task<void> {
        const auto locked = weak.lock();
        const auto reading = weakPermit.lock();
        SecureSession* target = locked ? locked->session() : nullptr;
        if (target == nullptr || !reading) throw ProfilePhotoCancelled();
        auto check = [weak, weakPermit, stillWanted = std::move(stillWanted)] {
            const auto still = weak.lock();
            const auto permitted = weakPermit.lock();
            return still && permitted && still->current() && permitted->current() && (!stillWanted || stillWanted());
        };
        // Unlike the source link's send, this one also passes the permit under which the message
        // is sent.
        auto sending = target->sendWavePhoto(control, std::move(check), reading);
        co_await sending;
    };
    std::shared_ptr<ProfilePhotoDownload> download;
    try {
        download = m_photos->open(link, [weakPermit] {
            const auto reading = weakPermit.lock();
            return reading && reading->current();
        });
    } catch (...) {
        // 5
        permit->close();
        // No consultation exists yet that could close the permit later, so it is closed here
        // before the network's error passes on.
        throw;
    }
    // 6
    auto consultation = std::make_shared<WavePhotoConsultation>(weak, std::move(permit), std::move(link),
                                                                std::move(download));
    // The set holds each consultation until its drain ends, so `finish`, `close` and `retire`
    // still reach superseded ones. `m_consultation` is just the latest, the one that incoming
    // controls go to.
    m_consultations.insert(consultation);
    m_consultation = consultation;
    return consultation;
}

SharedResult<void> WavePhotoChannel::finish() {
    // 1
    if (m_finishing) return *m_finishing;
    // 2
    m_admission->close();
    // The admission is closed before this copy is taken, and `open` refuses from then on, so no
    // consultation can be added that the snapshot lacks.
    m_finishing = SharedResult<void>::fromTask(runFinish(m_consultations));
    return *m_finishing;
}

// Takes the set by value because each closing consultation erases itself from `m_consultations`
// through `forget`, which would upset a loop over the member.
QCoro::Task<void> WavePhotoChannel::runFinish(std::set<std::shared_ptr<WavePhotoConsultation>> snapshot) {
    const auto self = shared_from_this();
    try {
        // 3
        std::vector<SharedResult<void>> quiescing{SharedResult<void>::fromTask(m_photos->drainQuiescing(m_sourceLink))};
        for (const auto& consultation : snapshot) {
            quiescing.push_back(SharedResult<void>::fromTask(m_photos->drainQuiescing(consultation->link())));
        }
        auto draining = settleWavePhotoWork(std::move(quiescing), {});
        // Work in progress is waited out before any consultation closes; closing first would take
        // the permits away from reads still under way.
        co_await std::move(draining);
        // 4
        std::vector<SharedResult<void>> closings;
        for (const auto& consultation : snapshot) closings.push_back(consultation->close());
        auto closing = settleWavePhotoWork(std::move(closings), {});
        co_await std::move(closing);
    } catch (...) {
        // 6
        retire();
        // After a failed finish the channel is retired, not finished, and the error reaches those
        // who await the finish.
        throw;
    }
    // 5
    m_source.reset();
    // Set after the source is dropped and before the notice, so a listener that looks at the
    // channel sees it finished.
    m_finished = true;
    changed();
}

// Synchronous, so `current` can call it in the middle of a check. It closes permits but neither
// downloads nor drains, which are left to `close`.
void WavePhotoChannel::retire() {
    m_retired = true;
    m_admission->close();
    for (const auto& consultation : m_consultations) consultation->permit()->close();
}

void WavePhotoChannel::forget(const WavePhotoConsultation* consultation) {
    for (auto it = m_consultations.begin(); it != m_consultations.end(); ++it) {
        if (it->get() != consultation) continue;
        // Clears the latest pointer only if it is this consultation; a newer one opened meanwhile
        // stays. The comparison must come before the erase, which invalidates `it`.
        if (m_consultation == *it) m_consultation.reset();
        m_consultations.erase(it);
        return;
    }
}

SharedResult<void> WavePhotoChannel::close() {
    // 1
    if (m_closing) return *m_closing;
    // 2
    retire();
    // Retiring first makes `current` false and closes the permits before any draining starts.
    m_closing = SharedResult<void>::fromTask(runClose(m_consultations));
    return *m_closing;
}

QCoro::Task<void> WavePhotoChannel::runClose(std::set<std::shared_ptr<WavePhotoConsultation>> snapshot) {
    const auto self = shared_from_this();
    // 3
    QObject::disconnect(m_packets);
    QObject::disconnect(m_states);
    std::vector<SharedResult<void>> reported{SharedResult<void>::fromTask(m_photos->drainRetired(m_sourceLink))};
    for (const auto& consultation : snapshot) reported.push_back(consultation->close());
    std::vector<SharedResult<void>> ignored;
    // An announcement or finish under way is waited out, but its failure belongs to its own
    // callers and doesn't fail the close.
    if (m_announcing) ignored.push_back(*m_announcing);
    if (m_finishing) ignored.push_back(*m_finishing);
    std::exception_ptr failure;
    try {
        auto settling = settleWavePhotoWork(std::move(reported), std::move(ignored));
        co_await std::move(settling);
    } catch (...) {
        // Held until the source has been dropped, so a failed close stops holding the photo source
        // as well.
        failure = std::current_exception();
    }
    // 4
    m_source.reset();
    if (failure) std::rethrow_exception(failure);
}

std::optional<ProfilePhotoSource> WavePhotoChannel::sourceFor(const ProfilePhotoLink& link,
                                                              const ProfilePhotoNetwork& network) {
    if (link.purpose != ProfilePhotoPurpose::waveRequest) return std::nullopt;
    // A consultation's link carries a different scope type, so the cast gives null and no photo is
    // served on it.
    const auto* scope = dynamic_cast<const SourceScope*>(link.scope.get());
    const auto channel = scope != nullptr ? scope->channel.lock() : nullptr;
    // Holding the right scope isn't enough: the network must be the channel's own and the link
    // must match its source link.
    if (!channel || channel->m_photos.get() != &network || !link.same(channel->m_sourceLink)) return std::nullopt;
    if (!channel->sourceCurrent()) return std::nullopt;
    return channel->m_source;
}

SecureSession* WavePhotoChannel::session() const { return m_session.data(); }

}  // namespace ulvox
