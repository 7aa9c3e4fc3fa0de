/*
 * Runs microphone capture for a monitor along one of three routes: a raw PCM stream measured for
 * noise, a live peer made here, or a browser peer handed in beforehand. startCapture takes or
 * reuses the recording lease, asks for permission, lets the host prepare and then branches.
 * Because a stop can arrive during any wait, the start steps test a shared validity check again
 * after waiting. A failed start throws and leaves what it took in the members; stopCapture gives
 * that back.
 */
#include "ulvoxen_app/monitor/leased_local_monitor_input.h"

#include <span>
#include <utility>

#include <QByteArray>

#include "ulvox_async/async_errors.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/media/audio/audio_recorder.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"

namespace ulvox {

LeasedLocalMonitorInput::LeasedLocalMonitorInput(AudioRecordingService& audio, BabyMonitorClock clock,
                                                 LocalMonitorInputHost& host, std::shared_ptr<LocalAudioSdk> sdk,
                                                 TimerFactory& timers, bool audioSuspensionAllowed)
    : m_audio(audio),
      m_clock(std::move(clock)),
      m_host(host),
      m_sdk(std::move(sdk)),
      m_timers(timers),
      m_audioSuspensionAllowed(audioSuspensionAllowed) {}

// The handlers capture this, and the stream or peer that emits may be held elsewhere, so the
// connections must go here. Peer and leases are not closed here; that takes stopCapture.
LeasedLocalMonitorInput::~LeasedLocalMonitorInput() {
    QObject::disconnect(m_eventSubscription);
    QObject::disconnect(m_pcmSubscription);
    QObject::disconnect(m_pcmEndSubscription);
}

void LeasedLocalMonitorInput::prepareForBrowser(std::shared_ptr<AudioRecordingLease> lease,
                                                std::shared_ptr<AudioRecordingLiveLease> live,
                                                std::shared_ptr<LocalAudioPeer> peer) {
    // Nothing in this code clears m_stopped, so an input that was stopped cannot be prepared
    // again.
    if (m_stopped || m_lease || m_peer) throw StateError("Microphone unavailable");
    m_lease = std::move(lease);
    m_live = std::move(live);
    m_peer = std::move(peer);
    m_preparedForBrowser = true;
}

// Sets the peer without leases, so available() stays false and startCapture throws until
// prepareBrowserMicrophone has obtained them.
void LeasedLocalMonitorInput::prepareForBrowser(std::shared_ptr<LocalAudioPeer> peer) {
    if (m_stopped || m_lease || m_peer || !peer) throw StateError("Microphone unavailable");
    m_peer = std::move(peer);
    m_preparedForBrowser = true;
}

SharedResult<bool> LeasedLocalMonitorInput::prepareBrowserMicrophone(Check wanted) {
    // Refusal is an answer of false, not an exception. A denied permission leaves m_lease set, so
    // a second call also gets false.
    if (!m_preparedForBrowser || m_stopped || m_lease || !wanted || !wanted()) {
        return SharedResult<bool>::completed(false);
    }
    return m_tasks.run([this, wanted = std::move(wanted)] { return runBrowserMicrophone(wanted); },
                       "browser microphone preparation");
}

QCoro::Task<bool> LeasedLocalMonitorInput::runBrowserMicrophone(Check wanted) {
    m_lease = m_audio.acquireLease();
    if (!m_lease) co_return false;
    m_live = m_lease->borrowForLive();
    // The local copy keeps the live lease alive during the wait, since stopCapture empties m_live.
    auto live = m_live;
    if (!live) co_return false;
    const bool granted = co_await SharedResult<bool>::fromTask(live->hasPermission()).wait(m_tasks.token());
    co_return granted && !m_stopped && liveLeaseCurrent() && wanted();
}

bool LeasedLocalMonitorInput::liveLeaseCurrent() const { return m_live && m_live->current(); }

// The question differs by route: a prepared input already holds its lease, which must still be
// current, while an unprepared one needs the lease to be free.
bool LeasedLocalMonitorInput::available() {
    if (m_stopped) return false;
    if (m_preparedForBrowser) return liveLeaseCurrent();
    return !m_lease && m_audio.captureAvailable();
}

bool LeasedLocalMonitorInput::valid(bool needsLive, const Check& check) const {
    return !m_stopped && (!needsLive || liveLeaseCurrent()) && check && check();
}

QCoro::Task<void> LeasedLocalMonitorInput::showIndicator(BabyMonitorDelivery delivery, Check check) {
    co_await m_host.showIndicator(delivery, std::move(check));
}

QCoro::Task<void> LeasedLocalMonitorInput::hideIndicator() { co_await m_host.hideIndicator(); }

QCoro::Task<void> LeasedLocalMonitorInput::startCapture(BabyMonitorDelivery delivery, Check check) {
    if (!available() || !check || !check()) throw StateError("Microphone unavailable");
    const bool live = delivery == BabyMonitorDelivery::liveAudio;
    const bool needsLive = m_preparedForBrowser || live;
    // Handed on to host, peer and callbacks, this turns false as soon as m_stopped is set, a
    // needed live lease lapses or the caller's check fails.
    const Check validity = [this, needsLive, check] { return valid(needsLive, check); };

    if (!m_preparedForBrowser) {
        m_lease = m_audio.acquireLease();
        if (!m_lease) throw StateError("Microphone already reserved");
        // If nothing is lent, m_live stays null, granted stays false and the start ends with the
        // permission error below.
        if (live) m_live = m_lease->borrowForLive();
    }
    bool granted = false;
    if (live) {
        if (auto lent = m_live) granted = co_await lent->hasPermission();
    } else {
        // A prepared input asked for a delivery other than liveAudio also comes this way, and is
        // refused only after beforeCapture has run.
        granted = co_await m_audio.hasPermission();
    }
    if (!granted || m_stopped || (needsLive && !liveLeaseCurrent()) || !check()) {
        throw StateError("Local microphone permission unavailable");
    }

    co_await m_host.beforeCapture(validity);
    if (!validity()) throw StateError("Local microphone purpose retired");

    if (m_preparedForBrowser) {
        if (!live) throw StateError("Prepared browser peer requires a local link");
        auto peer = m_peer;
        co_await peer->captureForBrowserMonitor(validity);
        // Validity is tested after the capture and again after the host turned active; a lapse at
        // either point falls through to the throw.
        if (validity()) {
            co_await m_host.active(validity);
            if (validity()) co_return;
        }
        throw StateError("Local audio purpose retired");
    }
    if (live) {
        co_await startLive(validity, needsLive, check);
    } else {
        co_await startNoise(validity);
    }
}

QCoro::Task<void> LeasedLocalMonitorInput::startNoise(Check validity) {
    m_noise.emplace(m_clock, validity);
    auto lease = m_lease;
    const AudioRecordingService::PurposeCheck purpose = [validity] { return std::optional<bool>(validity()); };
    std::shared_ptr<AudioByteStream> stream = co_await lease->startPcm16Stream(purpose);
    if (!stream || !validity()) throw StateError("Local sound input did not start");
    m_stream = stream;
    co_await m_host.active(validity);
    if (!validity()) throw StateError("Local sound purpose retired");
    // Connected after m_host.active, so no noise reading reaches the host before that call has
    // finished.
    m_pcmSubscription =
        QObject::connect(stream.get(), &AudioByteStream::bytes, stream.get(), [this, validity](const QByteArray& bytes) {
            if (!validity() || !m_noise) return;
            if (m_host.suppressLocalNoise()) {
                // While the host suppresses noise, the meter is told only how many bytes went by,
                // and no reading is reported.
                m_noise->discardPlaybackSamples(bytes.size());
                return;
            }
            const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.constData());
            m_host.noise(m_noise->add(std::span<const std::uint8_t>(data, static_cast<std::size_t>(bytes.size()))));
        });
    m_pcmEndSubscription = QObject::connect(stream.get(), &AudioByteStream::finished, stream.get(), [this, validity] {
        if (validity()) m_host.failure(std::make_exception_ptr(StateError("Local sound input ended")));
    });
    // A stream that finished before the connection above was made will not signal again, so its
    // end is reported here.
    if (stream->isFinished() && validity()) {
        m_host.failure(std::make_exception_ptr(StateError("Local sound input ended")));
    }
}

QCoro::Task<void> LeasedLocalMonitorInput::startLive(Check validity, bool needsLive, Check check) {
    LocalAudioPeerOptions options;
    options.allowAudioSuspension = m_audioSuspensionAllowed;
    options.allowVideo = true;
    auto peer = std::make_shared<LocalAudioPeer>(validity, LocalAudioRole::monitor, m_sdk, m_timers, options);
    m_peer = peer;
    // Connected before startLocalMonitor so that events published during the start reach the host.
    m_eventSubscription = QObject::connect(peer.get(), &LocalAudioPeer::published, peer.get(),
                                           [this, validity](const LocalAudioEvent& event) {
                                               if (validity()) m_host.localAudioEvent(event);
                                           });
    const bool video = m_host.videoWanted();
    const std::string description = co_await peer->startLocalMonitor(video);
    if (!validity()) throw StateError("Local audio purpose retired");
    co_await m_host.active(validity);
    // Unlike the throw before m_host.active, a lapse here ends the start quietly, with no offer
    // sent.
    if (m_stopped || (needsLive && !liveLeaseCurrent())) co_return;
    if (!check()) co_return;
    // The offer goes on its own: the start does not wait for the listener.
    m_tasks.start(
        [this, description, validity]() -> QCoro::Task<void> {
            try {
                co_await m_host.offer(description, validity);
            } catch (const OperationCancelled&) {
                // Cancellation passes through and is not reported to the host as a failure.
                throw;
            } catch (...) {
                if (validity()) m_host.failure(std::current_exception());
            }
        },
        "monitor offer");
}

QCoro::Task<void> LeasedLocalMonitorInput::stopCapture() {
    // Set before the first wait, so a start still in progress fails its next validity test and the
    // stream and peer handlers fall silent.
    m_stopped = true;
    std::exception_ptr first;
    const auto keep = [&first](std::exception_ptr error) {
        // With two failures, say closeOutputs and then the lease, the caller gets the one from
        // closeOutputs.
        if (!first) first = std::move(error);
    };
    if (m_noise) m_noise->close();
    try {
        co_await m_host.closeOutputs();
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        keep(std::current_exception());
    }
    // Each release runs even when one before it failed: the microphone
    // must always go back.
    if (auto peer = m_peer) {
        try {
            co_await peer->close();
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            keep(std::current_exception());
        }
    }
    // The live lease goes before the lease it was borrowed from. Each member is emptied before its
    // close, so an overlapping or repeated stop does not close it twice.
    if (auto live = std::exchange(m_live, nullptr)) live->close();
    if (auto lease = std::exchange(m_lease, nullptr)) {
        try {
            co_await lease->close();
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            keep(std::current_exception());
        }
    }
    QObject::disconnect(m_eventSubscription);
    QObject::disconnect(m_pcmSubscription);
    QObject::disconnect(m_pcmEndSubscription);
    m_eventSubscription = {};
    m_pcmSubscription = {};
    m_pcmEndSubscription = {};
    m_peer.reset();
    m_stream.reset();
    // Thrown last, once the connections are cut and the members reset.
    if (first) std::rethrow_exception(first);
}

}  // namespace ulvox
