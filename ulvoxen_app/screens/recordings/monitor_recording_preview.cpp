/*
 * Plays one recording at a time from a store, holding three things together: the store's read, an
 * audio session and a player output. open acquires them in that order, closeRead gives them back,
 * and toggle and seek act on the output while loaded() holds. m_generation rises with each open or
 * close, so work resumed after a wait can tell that it is stale; m_token names one opening through
 * to the end of its close. Work under way is kept in shared futures, which later callers join and
 * teardown waits for. Losing permission, an erasure or a playback error ends in the same close.
 */
#include "ulvoxen_app/screens/recordings/monitor_recording_preview.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_store.h"
#include "ulvoxen_app/monitor/recordings/recording_preview_output.h"
#include "ulvoxen_app/monitor/recordings/selected_recording_preview_output.h"
#include "ulvoxen_app/screens/recordings/recording_audio_session.h"
#include "ulvoxen_app/screens/recordings/recording_waits.h"

namespace ulvox {
MonitorRecordingPreview::MonitorRecordingPreview(std::shared_ptr<MonitorRecordingStore> store, Hooks hooks)
    : m_store(std::move(store)), m_hooks(std::move(hooks)) {
    if (!m_store) throw ArgumentError("Recording preview needs its store");
    // An unset permitted or visible hook counts as yes. createOutput gets no default, so opening
    // without it fails.
    if (!m_hooks.permitted) m_hooks.permitted = [] { return true; };
    if (!m_hooks.visible) m_hooks.visible = [] { return true; };
    if (!m_hooks.audioSession) m_hooks.audioSession = [] { return platformRecordingAudioSession(); };
}

MonitorRecordingPreview::~MonitorRecordingPreview() {
    disconnect(m_erasureSubscription);
    clearSubscriptions();
}

bool MonitorRecordingPreview::currentFor(std::uint64_t generation) const {
    // The test to repeat after each co_await. If an open runs as generation 5 and a close raises
    // the counter to 6, currentFor(5) turns false and the open gives its read back. Called with
    // m_generation itself, it checks just retirement, closing and the hooks.
    return !m_retired && !isClosed() && generation == m_generation && m_hooks.permitted() && m_hooks.visible();
}

bool MonitorRecordingPreview::readCurrent() const { return m_read && m_read->current(); }

bool MonitorRecordingPreview::loaded() const {
    // m_loadedGeneration is set at the end of a successful load, so a half-finished open does not
    // count as loaded, and neither does an output whose close or disposal is running.
    return !m_retired && !isClosed() && m_hooks.permitted() && m_loadedGeneration == m_generation && readCurrent() &&
           m_output && !m_openFuture && !m_closeFuture && !m_disposeFuture;
}

std::optional<RecordingPreviewImage> MonitorRecordingPreview::image() const {
    if (!currentFor(m_generation) || !readCurrent() || !loaded()) return std::nullopt;
    // Other outputs carry no picture, so they yield nullopt here.
    const auto* native = dynamic_cast<const SelectedRecordingPreviewOutput*>(m_output.get());
    if (!native) return std::nullopt;
    return native->image();
}

std::optional<std::chrono::microseconds> MonitorRecordingPreview::effectiveDuration() const {
    if (!m_selected || !m_selected->durationMs()) return std::nullopt;
    std::chrono::microseconds duration = std::chrono::milliseconds(*m_selected->durationMs());
    // The shorter length wins: 10 s recorded against 9.8 s reported by the player gives 9.8 s,
    // while 10.2 s reported leaves 10 s. Without a recorded length the result is empty, even if
    // the player reported one.
    if (m_playbackDuration && *m_playbackDuration < duration) duration = *m_playbackDuration;
    return duration;
}

// ---- opening ----------------------------------------------------------------

SharedResult<void> MonitorRecordingPreview::open(MonitorRecording recording) {
    if (m_openFuture) {
        // A repeated call for the recording being opened joins the first; a different one is
        // refused rather than queued.
        if (m_openingId == recording.id()) return *m_openFuture;
        return SharedResult<void>::failed(StateError("Another recording is loading"));
    }
    if (!m_hooks.supported || !currentFor(m_generation)) {
        return SharedResult<void>::failed(StateError("Visible recording preview unavailable"));
    }
    // The previous read and output must be gone before a new open, so a caller switching
    // recordings awaits closeRead first, as toggleSteps does.
    if (m_read || m_output || m_closeFuture) {
        return SharedResult<void>::failed(StateError("Recording preview remains owned"));
    }
    m_selected.reset();
    m_openingId = recording.id();
    m_lastError = nullptr;
    m_playbackDuration.reset();
    m_position = std::chrono::microseconds(0);
    m_completed = false;
    m_playing = false;
    const std::uint64_t generation = ++m_generation;
    // The value is irrelevant; the pointer's identity marks this opening. Hooks and signals hold
    // it weakly, so they can tell whether they still belong to the current one.
    auto token = std::make_shared<const int>(0);
    m_token = token;
    SharedResult<void> opening = m_tasks.run([this, recording = std::move(recording), generation,
                                              token]() { return openSteps(recording, generation, token); },
                                             "recording preview open");
    m_openFuture = opening;
    m_tasks.start(
        [this, opening]() -> QCoro::Task<void> {
            co_await settleRecordingWork(opening);
            // Clear the slot just when it still holds this future, so that a late end task cannot
            // wipe a newer open. The other end tasks follow the same pattern.
            if (m_openFuture && m_openFuture->sameAs(opening)) {
                m_openFuture.reset();
                m_openingId.reset();
            }
            update();
        },
        "recording preview open end");
    update();
    return opening;
}

QCoro::Task<void> MonitorRecordingPreview::openSteps(MonitorRecording recording, std::uint64_t generation,
                                                     Token token) {
    std::shared_ptr<MonitorRecordingRead> read;
    std::exception_ptr error;
    // Gives back a read this open holds but may no longer use: the output
    // goes first, so no player holds the file when the store releases it.
    auto drop = [this, &read]() -> QCoro::Task<void> {
        // Goes through disposeNative and not closeRead: closeSteps waits for m_openFuture, so an
        // open that awaited it would wait for itself.
        if (!read) co_return;
        co_await settleRecordingWork(disposeNative());
        try {
            co_await read->close();
        } catch (...) {
        }
        if (m_read == read) m_read.reset();
    };
    try {
        std::weak_ptr<const int> weakToken = token;
        // The hook locks the token when it runs, so it does not keep the opening alive, and a hook
        // from an ended opening leaves the current output alone.
        MonitorRecordingRead::ReleaseHook release = [this, weakToken]() -> QCoro::Task<void> {
            Token held = weakToken.lock();
            if (held) co_await retireOutput(held);
        };
        auto reading = m_store->openRead(recording, std::move(release));
        read = co_await reading;
        m_read = read;
        // Permission, visibility or the generation may have changed during the wait. A stale open
        // drops its read and completes without an error, so callers must check loaded() instead of
        // taking completion for success.
        if (!currentFor(generation) || !read->current()) {
            co_await drop();
            update();
            co_return;
        }
        // From here the selection is the recording as the read reports it, not the argument given
        // to open.
        m_selected = read->recording();
        update();

        auto obtaining = m_hooks.audioSession();
        std::shared_ptr<RecordingAudioSession> session = co_await obtaining;
        if (!currentFor(generation) || !read->current()) {
            co_await drop();
            update();
            co_return;
        }
        if (!session) throw StateError("Recording playback focus denied");
        m_session = session;
        std::weak_ptr<const int> watched = token;
        auto suspendFor = [this, watched] {
            // Comparing tokens keeps an interruption meant for an earlier opening from closing the
            // present one.
            if (!watched.expired() && watched.lock() == m_token) suspendInBackground();
        };
        m_interruptionSubscription = connect(session.get(), &RecordingAudioSession::interrupted, this, suspendFor);
        m_noisySubscription = connect(session.get(), &RecordingAudioSession::becameNoisy, this, suspendFor);

        const MonitorRecordingKind kind = read->recording().kind();
        std::shared_ptr<RecordingPreviewOutput> output = m_hooks.createOutput ? m_hooks.createOutput(kind) : nullptr;
        if (!output) throw StateError("Recording preview output unavailable");
        // Stored before the kind check below, so that drop() finds and disposes the output if that
        // check throws.
        m_output = output;
        if (kind == MonitorRecordingKind::audioVideo &&
            dynamic_cast<SelectedRecordingPreviewOutput*>(output.get()) == nullptr) {
            throw UnsupportedError("Native recording video preview unavailable");
        }
        // Connected before loading starts, so state changes and failures raised during the load
        // are heard.
        subscribe(generation, token);
        if (!currentFor(generation) || !read->current()) {
            co_await drop();
            update();
            co_return;
        }
        // Loading is its own task so that disposeSteps can wait for it. It could not wait for the
        // whole open, because drop() disposes from inside the open.
        SharedResult<void> loading = m_tasks.run(
            [this, output, read, generation, token]() { return loadSteps(output, read, generation, token); },
            "recording preview load");
        m_loadFuture = loading;
        co_await loading;
        if (currentFor(generation) && readCurrent() && m_read == read) {
            m_loadedGeneration = generation;
        } else {
            co_await drop();
        }
    } catch (...) {
        // co_await is not allowed in a catch handler, so the error is kept and the cleanup runs
        // after it.
        error = std::current_exception();
    }
    if (error) {
        m_lastError = error;
        if (read) {
            auto dropping = drop();
            co_await dropping;
        }
        update();
        std::rethrow_exception(error);
    }
    update();
}

QCoro::Task<void> MonitorRecordingPreview::loadSteps(std::shared_ptr<RecordingPreviewOutput> output,
                                                     std::shared_ptr<MonitorRecordingRead> read,
                                                     std::uint64_t generation, Token token) {
    std::optional<std::chrono::microseconds> duration;
    if (auto* native = dynamic_cast<SelectedRecordingPreviewOutput*>(output.get())) {
        auto loading = native->setRecording(read);
        duration = co_await loading;
    } else {
        auto loading = output->setFilePath(read->file());
        duration = co_await loading;
    }
    if (currentFor(generation) && token == m_token && readCurrent()) {
        // A missing duration is accepted, and the recorded one then stands alone; zero or negative
        // fails the open.
        if (duration && duration->count() <= 0) throw FormatError("Invalid recording playback duration");
        m_playbackDuration = duration;
    }
}

void MonitorRecordingPreview::subscribe(std::uint64_t generation, Token token) {
    RecordingPreviewOutput* output = m_output.get();
    m_stateSubscription = connect(output, &RecordingPreviewOutput::playerStateChanged, this,
                                  [this, generation](bool playing, PlayerProcessing processing) {
                                      if (!currentFor(generation) || !readCurrent()) return;
                                      // Completion overrides the playing flag: a player reporting
                                      // playing and completed together is shown as stopped, and
                                      // the next toggle rewinds first.
                                      m_completed = processing == PlayerProcessing::completed;
                                      m_playing = playing && !m_completed;
                                      update();
                                  });
    m_positionSubscription =
        connect(output, &RecordingPreviewOutput::positionChanged, this, [this, generation](qint64 positionUs) {
            if (!currentFor(generation) || !readCurrent()) return;
            m_position = std::chrono::microseconds(positionUs);
            update();
        });
    std::weak_ptr<const int> watched = token;
    m_eventSubscription =
        connect(output, &RecordingPreviewOutput::playbackFailed, this, [this, watched](const QString& message) {
            // Checked by token rather than generation. closeRead raises the generation at once but
            // the token lasts until closeSteps ends, so a failure during the close is still
            // recorded.
            if (watched.expired() || watched.lock() != m_token) return;
            failed(std::make_exception_ptr(StateError(message.toStdString())));
        });
}

// ---- closing ----------------------------------------------------------------

QCoro::Task<void> MonitorRecordingPreview::retireOutput(Token token) {
    // Acts for the current opening alone. It raises the generation before waiting, so a running
    // open or seek sees that it is stale.
    if (!token || token != m_token) co_return;
    ++m_generation;
    m_loadedGeneration.reset();
    m_playbackDuration.reset();
    m_playing = false;
    update();
    co_await settleRecordingWork(disposeNative());
    // A close may have ended this opening during the wait, and a new one may have begun; its read
    // must not be dropped here. m_read is let go without a close call, since this runs from the
    // read's own release hook.
    if (token == m_token) {
        m_read.reset();
        update();
    }
}

SharedResult<void> MonitorRecordingPreview::closeRead() {
    // Raised before the join below, so a second close call also makes work begun since the first
    // one stale.
    ++m_generation;
    m_loadedGeneration.reset();
    m_playbackDuration.reset();
    m_playing = false;
    if (m_closeFuture) return *m_closeFuture;
    SharedResult<void> closing = m_tasks.run([this]() { return closeSteps(); }, "recording preview close");
    m_closeFuture = closing;
    m_tasks.start(
        [this, closing]() -> QCoro::Task<void> {
            std::exception_ptr error;
            try {
                co_await closing;
            } catch (...) {
                error = std::current_exception();
            }
            if (m_closeFuture && m_closeFuture->sameAs(closing)) m_closeFuture.reset();
            if (error) m_lastError = error;
            update();
        },
        "recording preview close end");
    update();
    return closing;
}

QCoro::Task<void> MonitorRecordingPreview::closeSteps() {
    const std::shared_ptr<MonitorRecordingRead> read = m_read;
    auto disposing = disposeNative();
    // Awaited so that an error passes through: if disposal fails, read->close() is skipped and
    // m_read stays set, and open refuses until a later close succeeds.
    co_await disposing;
    // The raised generation makes a running open drop what it holds; wait for that before the
    // token goes.
    if (m_openFuture) co_await settleRecordingWork(*m_openFuture);
    if (read) {
        auto closing = read->close();
        co_await closing;
    }
    if (m_read == read) m_read.reset();
    // After this, signals and hooks that carry the old token no longer match.
    m_token.reset();
}

SharedResult<void> MonitorRecordingPreview::disposeNative() {
    // closeSteps, retireOutput and drop() can all ask for disposal at once; they share one run, so
    // the output is not disposed twice in parallel.
    if (m_disposeFuture) return *m_disposeFuture;
    SharedResult<void> disposing = m_tasks.run([this]() { return disposeSteps(); }, "recording preview disposal");
    m_disposeFuture = disposing;
    m_tasks.start(
        [this, disposing]() -> QCoro::Task<void> {
            std::exception_ptr error;
            try {
                co_await disposing;
            } catch (...) {
                error = std::current_exception();
            }
            if (m_disposeFuture && m_disposeFuture->sameAs(disposing)) m_disposeFuture.reset();
            if (error) m_lastError = error;
            update();
        },
        "recording preview disposal end");
    return disposing;
}

QCoro::Task<void> MonitorRecordingPreview::disposeSteps() {
    const std::shared_ptr<RecordingPreviewOutput> output = m_output;
    if (output) {
        auto disposing = output->dispose();
        co_await disposing;
        // Reached when dispose() succeeded. If it throws, m_output stays set and a later disposal
        // tries again.
        if (m_output == output) m_output.reset();
    }
    if (m_loadFuture) co_await settleRecordingWork(*m_loadFuture);
    if (m_seekFuture) co_await settleRecordingWork(*m_seekFuture);
    // The activation must settle before the session is deactivated, or a late grant could follow
    // the deactivation and leave the session active.
    if (m_activation) co_await settleRecordingWork(*m_activation);
    m_loadFuture.reset();
    m_activation.reset();
    // True from the moment activation is asked for, so a refused or failed activation is followed
    // by a deactivate too. If deactivate() throws, the flag and the session remain for the next
    // disposal.
    if (m_activationRequested) {
        if (const auto session = m_session) {
            auto deactivating = session->deactivate();
            co_await deactivating;
        }
        m_activationRequested = false;
    }
    clearSubscriptions();
    m_session.reset();
}

void MonitorRecordingPreview::clearSubscriptions() {
    disconnect(m_stateSubscription);
    disconnect(m_positionSubscription);
    disconnect(m_eventSubscription);
    disconnect(m_interruptionSubscription);
    disconnect(m_noisySubscription);
}

// ---- playing ----------------------------------------------------------------

SharedResult<void> MonitorRecordingPreview::toggle() {
    if (m_toggleFuture) return *m_toggleFuture;
    SharedResult<void> toggling = m_tasks.run([this]() { return toggleSteps(); }, "recording preview toggle");
    // A toggle that finished without suspending leaves nothing for others to join, so it is not
    // stored.
    if (toggling.isFinished()) return toggling;
    m_toggleFuture = toggling;
    m_tasks.start(
        [this, toggling]() -> QCoro::Task<void> {
            co_await settleRecordingWork(toggling);
            if (m_toggleFuture && m_toggleFuture->sameAs(toggling)) m_toggleFuture.reset();
            update();
        },
        "recording preview toggle end");
    update();
    return toggling;
}

QCoro::Task<void> MonitorRecordingPreview::toggleSteps() {
    // While another operation is running the toggle does nothing and reports no error.
    if (!currentFor(m_generation) || m_openFuture || m_closeFuture || m_seekFuture) co_return;
    try {
        if (!loaded()) {
            if (!m_selected) co_return;
            // Copied because open() clears m_selected. This is the way back after an interruption
            // or a failure: the output is gone but the selection is still there.
            const MonitorRecording again = *m_selected;
            auto closing = closeRead();
            co_await closing;
            if (!currentFor(m_generation)) co_return;
            auto opening = open(again);
            co_await opening;
        }
        // Read after the possible reopening, which raised the generation.
        const std::uint64_t generation = m_generation;
        const std::shared_ptr<RecordingPreviewOutput> output = m_output;
        if (!loaded() || !currentFor(generation) || !output) co_return;
        if (m_playing) {
            auto pausing = output->pause();
            co_await pausing;
            co_return;
        }
        if (m_completed) {
            // Goes straight to the output, so the rewind does not take the m_seekFuture slot.
            auto rewinding = output->seek(std::chrono::microseconds(0));
            co_await rewinding;
            if (!currentFor(generation) || !loaded()) co_return;
        }
        const std::shared_ptr<RecordingAudioSession> session = m_session;
        if (!session) throw StateError("Recording playback focus denied");
        // Set before activate() is called, so that a disposal arriving in the middle of the
        // request knows to deactivate.
        m_activationRequested = true;
        SharedResult<bool> activation =
            m_tasks.run([session]() { return session->activate(); }, "recording preview activation");
        m_activation = activation;
        const bool granted = co_await activation;
        if (!granted) throw StateError("Recording playback focus denied");
        if (currentFor(generation) && loaded() && m_output == output) {
            // Playing completes only when playback stops: the toggle is done
            // once it started.
            m_tasks.start(
                [this, output, generation]() -> QCoro::Task<void> {
                    try {
                        auto playing = output->play();
                        co_await playing;
                    } catch (...) {
                        // A play that ends in an error because its output was replaced or closed
                        // is ignored.
                        if (m_output == output && currentFor(generation)) failed(std::current_exception());
                    }
                },
                "recording preview play");
        }
    } catch (...) {
        // Errors go into m_lastError and close the preview, so a caller awaiting the toggle does
        // not receive them.
        failed(std::current_exception());
    }
}

SharedResult<void> MonitorRecordingPreview::seek(std::chrono::microseconds position) {
    const std::uint64_t generation = m_generation;
    // A seek while another is running is dropped, not queued, and its caller gets a completed
    // result.
    if (!loaded() || !currentFor(generation) || m_seekFuture) return SharedResult<void>::completed();
    std::chrono::microseconds target = std::max(position, std::chrono::microseconds(0));
    // With an effective duration of 9.8 s, a request for 12 s goes to 9.8 s and one for -1 s to 0.
    // With no known duration there is no upper limit.
    if (const auto end = effectiveDuration()) target = std::min(target, *end);
    const std::shared_ptr<RecordingPreviewOutput> output = m_output;
    SharedResult<void> seeking =
        m_tasks.run([this, output, target, generation]() { return seekSteps(output, target, generation); },
                    "recording preview seek");
    if (seeking.isFinished()) return seeking;
    // Stored so that disposeSteps can wait for the seek and toggleSteps can stand back during it.
    m_seekFuture = seeking;
    m_tasks.start(
        [this, seeking]() -> QCoro::Task<void> {
            co_await settleRecordingWork(seeking);
            if (m_seekFuture && m_seekFuture->sameAs(seeking)) m_seekFuture.reset();
            update();
        },
        "recording preview seek end");
    update();
    return seeking;
}

QCoro::Task<void> MonitorRecordingPreview::seekSteps(std::shared_ptr<RecordingPreviewOutput> output,
                                                     std::chrono::microseconds target, std::uint64_t generation) {
    try {
        auto seeking = output->seek(target);
        co_await seeking;
    } catch (...) {
        if (m_output == output && currentFor(generation)) failed(std::current_exception());
    }
}

void MonitorRecordingPreview::failed(std::exception_ptr error) {
    m_lastError = std::move(error);
    m_playing = false;
    update();
    // Started and not awaited: a seek that fails ends up here while disposeSteps may be waiting
    // for that same seek, so awaiting the close would block both.
    suspendInBackground();
}

void MonitorRecordingPreview::suspendInBackground() {
    // The close needs m_tasks to run, and onClose closes it for good. m_selected is left alone, so
    // a later toggle can open the recording again.
    if (m_tasks.isClosed()) return;
    // The close stores its own failure as the last error.
    (void)closeRead();
}

// ---- keeping and removing ---------------------------------------------------

QCoro::Task<void> MonitorRecordingPreview::keepSelected() {
    if (!m_selected || !m_hooks.permitted() || !m_hooks.visible()) throw StateError("Recording selection retired");
    const MonitorRecording recording = *m_selected;
    auto keeping = m_store->keep(recording);
    MonitorRecording kept = co_await keeping;
    // The selection may have changed while the store worked; the kept version replaces it just
    // when the id is still the same.
    if (!m_retired && m_hooks.permitted() && m_selected && m_selected->id() == recording.id()) {
        m_selected = std::move(kept);
        update();
    }
}

QCoro::Task<void> MonitorRecordingPreview::removeSelected() {
    if (!m_selected || !m_hooks.permitted() || !m_hooks.visible()) throw StateError("Recording selection retired");
    const MonitorRecording recording = *m_selected;
    // Shows the deletion at once, while the unchanged copy is what the store is asked to remove.
    m_selected = recording.withState(MonitorRecordingState::deleting);
    update();
    // The file must be free before it is removed. A close that throws leaves here before remove()
    // is called.
    auto closing = closeRead();
    co_await closing;
    auto removing = m_store->remove(recording);
    co_await removing;
    // Another recording selected during the removal stays selected.
    if (m_selected && m_selected->id() == recording.id()) m_selected.reset();
    update();
}

// ---- watching ---------------------------------------------------------------

void MonitorRecordingPreview::onInit() {
    if (m_watching || m_retired || isClosed()) return;
    m_watching = true;
    m_erasureSubscription =
        connect(&m_store->historyGuards(), &MessageHistoryGuards::changed, this, [this] { onGuardsChanged(); });
    // Permission may already have been lost before watching began, so it is tested once here.
    checkPermission();
}

void MonitorRecordingPreview::onGuardsChanged() {
    if (!m_selected || m_retired || isClosed()) return;
    const std::string account = m_selected->account();
    const std::string peer = m_selected->peer();
    const bool covered = m_store->historyGuards().erasingWhere(
        [&](const MessageHistoryScope& scope) { return !scope.messageId && scope.affectsPrivate(account, peer); });
    if (!covered) return;
    // Cleared before the close, so that a toggle cannot reopen the recording being erased.
    // checkPermission keeps the same order.
    m_selected.reset();
    suspendInBackground();
    update();
}

void MonitorRecordingPreview::checkPermission() {
    // Does nothing until onInit has run, so a loss of permission before that is picked up there.
    if (!m_watching || m_retired || isClosed() || m_hooks.permitted()) return;
    m_selected.reset();
    suspendInBackground();
    update();
}

QCoro::Task<void> MonitorRecordingPreview::onClose() {
    if (m_retired) co_return;
    // Set before the first wait: currentFor and loaded turn false at once, so running work stops
    // and no new open or seek starts.
    m_retired = true;
    try {
        auto closing = closeRead();
        // A failed close must not stop the shutdown, so its exception ends here; the close's end
        // task still records it in m_lastError.
        co_await closing;
    } catch (...) {
    }
    disconnect(m_erasureSubscription);
    m_watching = false;
    // Comes after closeRead, which runs its steps on m_tasks. The base class closes last, when
    // this object's work has drained.
    auto draining = m_tasks.close();
    co_await draining;
    co_await AppLifecycle::onClose();
}

}  // namespace ulvox
