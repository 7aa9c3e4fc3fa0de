/*
 * Runs one device's side of a profile transfer, between the page's buttons and the flow services.
 * A button call enters through action(), which runs one coroutine at a time on m_tasks; showing or
 * reading a code opens an attempt with capture(), and the later steps carry that attempt on. Once
 * the peer is confirmed it gets a channel, over which the source copies and then moves. m_flags
 * holds the attempt's number and state and is shared with the checks handed to the flow. Failure,
 * cancelling and completion meet in end(), whose release() must finish before another action is
 * accepted. Until attach() has run, actions are ignored.
 */
#include "ulvoxen_app/screens/transfer/profile_migration_page_controller.h"

#include <QCoroTask>
#include <QDebug>
#include <QMetaObject>
#include <QUrl>
#include <QQuickWindow>
#include <QVariantMap>

#include "ulvox_async/async_errors.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/application_runtime_port.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/foreground_gate.h"
#include "ulvoxen_app/l10n/number_format.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/kit/haptic_feedback.h"
#include "ulvoxen_app/screens/transfer/quick_transfer_picker.h"
#include "ulvoxen_app/utils/qr/portable_qr.h"

namespace ulvox {

namespace {

const QUrl kEmergencyErasePageUrl(QStringLiteral("qrc:/qt-project.org/imports/Ulvoxen/Onboarding/EmergencyErasePage.qml"));

// Turns a stored exception into text for the log by rethrowing it. A null pointer, or a thrown
// value not derived from std::exception, gives "unknown". The text belongs to the exception, so
// use it while the exception is still held.
const char* errorText(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown";
}

// Closes without waiting; a failure only leaves a trace.
void closeQuietly(SharedResult<void> closing, const char* what) {
    if (closing.isFinished()) {
        if (closing.isFailed()) qDebug() << what << "not closed:" << errorText(closing.error());
        return;
    }
    // The coroutine lambda captures nothing and takes its values as parameters, because parameters
    // are kept in the coroutine frame while captures would vanish with the temporary lambda at the
    // end of this statement.
    SharedResult<void>::fromTask([](SharedResult<void> closing, const char* what) -> QCoro::Task<void> {
        try {
            co_await closing;
        } catch (const std::exception& error) {
            qDebug() << what << "not closed:" << error.what();
        }
    }(std::move(closing), what));
}

// Starts the cancelling and returns at once. The job travels as a coroutine parameter, which keeps
// it alive until cancel() has finished even though the caller has already let go of it. A null job
// is ignored.
void cancelScanQuietly(std::shared_ptr<QrDecodeJob> job) {
    if (!job) return;
    SharedResult<void>::fromTask([](std::shared_ptr<QrDecodeJob> job) -> QCoro::Task<void> {
        auto cancelling = job->cancel();
        co_await std::move(cancelling);
    }(std::move(job)));
}

}  // namespace

ProfileMigrationPageController::ProfileMigrationPageController(QObject* parent)
    : QObject(parent), m_flags(std::make_shared<Flags>()) {
    m_flags->page = this;
    m_scanImage = [](QString path) { return scanQrImage(std::move(path)); };
}

ProfileMigrationPageController::~ProfileMigrationPageController() {
    // A move that was admitted keeps running: it replaces the user
    // interface, and its checks still answer from the flags.
    if (m_flags->moved) return;
    // Checks held by the services share these flags and can be asked after the page is gone;
    // clearing active makes them answer false from here on.
    m_flags->active = false;
    dropQuietly();
}

void ProfileMigrationPageController::dropQuietly() {
    // The subscriptions go first, so that closing the objects below cannot call back into a page
    // that is being destroyed.
    m_peersSubscription.reset();
    m_statesSubscription.reset();
    cancelScanQuietly(std::exchange(m_scan, nullptr));
    const auto receiver = std::exchange(m_receiver, nullptr);
    const auto channel = std::exchange(m_channel, nullptr);
    const auto link = std::exchange(m_link, nullptr);
    if (receiver) closeQuietly(receiver->close(), "Transfer receiver");
    // A channel takes the place of its link when closing: the link is closed directly only if no
    // channel was opened yet. release() follows the same rule.
    if (channel) {
        closeQuietly(channel->close(), "Transfer channel");
    } else if (link) {
        closeQuietly(link->close(), "Transfer link");
    }
    if (m_prepared && m_flow) m_flow->releaseSource(m_prepared);
    m_prepared.reset();
}

void ProfileMigrationPageController::setReceiver(bool receiver) {
    // The form is fixed once attached, because each action and block() choose their side of the
    // transfer by it.
    if (m_attached || m_receiverForm == receiver) return;
    m_receiverForm = receiver;
    Q_EMIT changed();
}

void ProfileMigrationPageController::setWindow(QObject* window) {
    if (m_window == window) return;
    m_window = window;
    if (m_quickPicker != nullptr) m_quickPicker->setWindow(qobject_cast<QQuickWindow*>(window));
    Q_EMIT changed();
}

void ProfileMigrationPageController::componentComplete() {
    // An explicit attach() made before QML completes the component wins; without a graph the page
    // stays unattached and its actions do nothing.
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) attach(*services);
}

void ProfileMigrationPageController::attach(AppServices& services, AppLifecycleBinding* lifecycle) {
    // A second attach would connect the lifecycle signal again and swap the services under a
    // running attempt, so it throws instead.
    if (m_attached) throw StateError("Transfer page already attached");
    m_attached = true;
    m_graph = &services;
    m_texts = graphTexts(services);
    m_flow = services.contains<ProfileTransferFlow>() ? services.read<ProfileTransferFlow>() : nullptr;
    if (services.contains<ProfileTransferPicker>()) {
        m_picker = services.read<ProfileTransferPicker>();
    } else {
        auto picker = std::make_shared<QuickTransferPicker>(this);
        m_quickPicker = picker.get();
        // The window may have been set before the picker existed; setWindow() passes on later
        // changes.
        m_quickPicker->setWindow(qobject_cast<QQuickWindow*>(m_window.data()));
        m_picker = std::move(picker);
    }
    m_flags->lifecycle = lifecycle != nullptr ? lifecycle : &AppLifecycleBinding::instance();
    connect(m_flags->lifecycle, &AppLifecycleBinding::stateChanged, this,
            [this](AppLifecycleState state) { lifecycleChanged(state); });
    m_observing = true;
    if (services.contains<AppUi>()) {
        m_ui = services.read<AppUi>();
        // Without a navigator and route presented() stays false, so an attempt on such a page
        // never counts as current and fails at its first check.
        if (m_ui->hasContext()) {
            Navigator& navigator = screensRootOf(*m_ui).navigator();
            m_navigator = &navigator;
            m_route = navigator.currentRoute();
        }
    }
    // A wake given through setWake() before attaching is kept. The default one holds the runtime
    // weakly, so this page does not prolong its life; once the runtime is gone, waking gives a
    // failed result rather than a crash.
    if (!m_wake && services.contains<ApplicationRuntimePort>()) {
        const std::weak_ptr<ApplicationRuntimePort> runtime = services.read<ApplicationRuntimePort>();
        m_wake = [runtime]() -> SharedResult<void> {
            const auto held = runtime.lock();
            if (!held) return SharedResult<void>::failed(StateError("Application runtime closed"));
            return held->wake(true);
        };
    }
    Q_EMIT changed();
}

// A lifecycle that is absent or has not reported a state yet counts as resumed, so an attempt is
// not refused merely because no state has arrived. Foreground focus is required in either case.
bool ProfileMigrationPageController::foreground(const Flags& flags) {
    const AppLifecycleBinding* lifecycle = flags.lifecycle;
    const bool resumed = lifecycle == nullptr || !lifecycle->state() || lifecycle->isResumed();
    return resumed && appHasForegroundFocus({}, true);
}

// Tells whether the page's own route is on top and its content visible. Between attempts no
// visibility function is held, and the route alone decides, which is what restartReceiving()
// relies on.
bool ProfileMigrationPageController::presented() const {
    if (!m_navigator || !m_route || !m_navigator->isCurrent(*m_route)) return false;
    return !m_flags->visible || m_flags->visible();
}

// The one rule behind every check. It reads only the flags, so it can run after the page is
// destroyed: the page pointer is then null and the answer is false, unless the move was admitted.
bool ProfileMigrationPageController::currentFor(const Flags& flags, std::uint64_t attempt) {
    if (!flags.active || flags.attempt != attempt || !foreground(flags)) return false;
    // An admitted move no longer needs the page, but it still needs the attempt to be active and
    // the application in front, which were tested above.
    if (flags.moved) return true;
    return flags.page && flags.page->presented();
}

// Compares the attempt number with itself, so it cannot notice that a newer attempt has replaced
// the caller's. A coroutine that has waited must also compare the number it saved beforehand.
bool ProfileMigrationPageController::current() const { return currentFor(*m_flags, m_flags->attempt); }

// Binds the check to the present attempt by copying its number. If it is made during attempt 3, it
// answers false for good once capture() raises the number to 4, even though the page is active
// again.
ProfileTransferFlow::Check ProfileMigrationPageController::currentCheck() const {
    return [flags = m_flags, attempt = m_flags->attempt] { return currentFor(*flags, attempt); };
}

// A one-time permission: the first call that finds the attempt current sets moved and returns
// true, and later calls return false. Nothing here sets moved back, so one page admits at most one
// move. Ask only at the point where the move really begins, since cancel() has no effect
// afterwards.
ProfileTransferFlow::Check ProfileMigrationPageController::admitMoveCheck() const {
    return [flags = m_flags, attempt = m_flags->attempt] {
        if (flags->moved || !currentFor(*flags, attempt)) return false;
        flags->moved = true;
        if (flags->page) Q_EMIT flags->page->changed();
        return true;
    };
}

ProfileMigrationMode ProfileMigrationPageController::mode() const {
    return m_flow ? m_flow->migrationMode() : ProfileMigrationMode::ordinary;
}

// Opens a new attempt. The steps that show or read a code call it before anything else, because
// checks and callbacks copy the number when they are made, and ones made earlier would already be
// stale. Steps that continue an attempt must not call it.
void ProfileMigrationPageController::capture() {
    m_flags->active = true;
    ++m_flags->attempt;
    m_flags->visible = m_ui ? m_ui->captureVisibleContent() : std::function<bool()>();
    Q_EMIT changed();
}

// Runs body as the page's only action; a call made while another runs, or while an attempt is
// still being released, is dropped and not queued. Callers that hand over a value must therefore
// test for this first, as acceptScanned() does.
void ProfileMigrationPageController::action(std::function<QCoro::Task<void>()> body, std::function<void()> after) {
    if (!m_attached || m_busy || m_ending) return;
    m_busy = true;
    m_failed = false;
    Q_EMIT changed();
    m_tasks.start([this, body = std::move(body), after = std::move(after)]() -> QCoro::Task<void> {
        std::exception_ptr error;
        try {
            auto running = body();
            co_await std::move(running);
        } catch (const OperationCancelled&) {
            // Cancellation means the owner of the tasks is stopping them, so it passes straight
            // through without touching the page's state or reporting a failure.
            throw;
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            // If the attempt already ended, for example because the user cancelled while a step
            // was waiting, the late error is a result of that ending. It is only logged, so no
            // failure shows for it.
            if (m_flags->active) {
                reportFailure();
            } else {
                qDebug() << "Profile transfer action ended after its attempt:" << errorText(error);
            }
        }
        m_busy = false;
        Q_EMIT changed();
        // Runs after m_busy is cleared, because the follow-up usually starts an action of its own,
        // which would be dropped while this one still counted as running.
        if (after) after();
    });
}

// Ends the attempt and returns the result of its release. Calls made while a release is running
// share that same result, so the objects are not closed twice.
SharedResult<void> ProfileMigrationPageController::end() {
    if (m_ending) return *m_ending;
    // Cleared before the release starts, so that callbacks set off by the closing see an ended
    // attempt and do not report a failure. The attempt number stays the same until the next
    // capture().
    m_flags->active = false;
    const std::uint64_t serial = ++m_endingSerial;
    const SharedResult<void> ending = m_tasks.run([this] { return release(); });
    // A release that finished without waiting leaves nothing to guard, so m_ending stays empty and
    // a new action can start at once.
    if (ending.isFinished()) {
        Q_EMIT changed();
        return ending;
    }
    m_ending = ending;
    m_tasks.start([this, ending, serial]() -> QCoro::Task<void> {
        try {
            auto waiting = ending.wait(m_tasks.token());
            co_await std::move(waiting);
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception& error) {
            qDebug() << "Profile transfer not released:" << error.what();
        }
        // Only the watcher of the latest ending may clear m_ending; an older one that wakes late
        // would otherwise let actions in during a newer release.
        if (m_endingSerial == serial) m_ending.reset();
        Q_EMIT changed();
    });
    Q_EMIT changed();
    return ending;
}

// Closes the receiver, then the channel or else the link, and only then clears the members. The
// first close error is kept until the page is back in its idle state and then rethrown, so a
// failed close cannot leave half an attempt behind.
QCoro::Task<void> ProfileMigrationPageController::release() {
    cancelScanQuietly(std::exchange(m_scan, nullptr));
    m_peersSubscription.reset();
    m_statesSubscription.reset();
    const auto receiver = m_receiver;
    const auto channel = m_channel;
    const auto link = m_link;
    std::exception_ptr error;
    try {
        if (receiver) {
            try {
                auto closing = receiver->close().wait(m_tasks.token());
                co_await std::move(closing);
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
                // With the receiver's error already on its way to the caller, the connection is
                // closed without waiting, so it is not left open and its own error cannot hide the
                // first.
                if (channel) {
                    closeQuietly(channel->close(), "Transfer channel");
                } else if (link) {
                    closeQuietly(link->close(), "Transfer link");
                }
                throw;
            }
        }
        if (channel) {
            auto closing = channel->close().wait(m_tasks.token());
            co_await std::move(closing);
        } else if (link) {
            auto closing = link->close().wait(m_tasks.token());
            co_await std::move(closing);
        }
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        error = std::current_exception();
    }
    m_channel.reset();
    m_link.reset();
    m_peer.reset();
    m_qr.reset();
    m_scannedCode.reset();
    m_receiver.reset();
    m_peersSubscription.reset();
    m_statesSubscription.reset();
    // A prepared copy that was not handed back yet is returned to the flow here, whether the
    // attempt was cancelled, failed or completed.
    if (const auto prepared = std::exchange(m_prepared, nullptr); prepared && m_flow) m_flow->releaseSource(prepared);
    m_codeConfirmed = false;
    m_progress = 0;
    m_flags->visible = nullptr;
    ++m_generation;
    // After an admitted move this page starts no further move, so it stops listening to the
    // lifecycle; m_observing keeps the disconnect to one time.
    if (m_flags->moved && m_observing) {
        disconnect(m_flags->lifecycle, nullptr, this, nullptr);
        m_observing = false;
    }
    Q_EMIT changed();
    if (error) std::rethrow_exception(error);
}

// Ends the attempt and shows the failure only when the release is over, also if the release itself
// failed. On a receiver whose move was admitted, the received profile is shown first, since it is
// in place despite the later failure.
void ProfileMigrationPageController::reportFailure() {
    showReceivedProfile();
    const SharedResult<void> ending = end();
    m_tasks.start([this, ending]() -> QCoro::Task<void> {
        try {
            auto waiting = ending.wait(m_tasks.token());
            co_await std::move(waiting);
        } catch (const OperationCancelled&) {
            throw;
        } catch (const std::exception& error) {
            qDebug() << "Profile transfer ended with:" << error.what();
        }
        m_failed = true;
        Q_EMIT changed();
    });
}

void ProfileMigrationPageController::showReceivedProfile() {
    // Only a receiver that admitted a move has a new profile to show; on the source this does
    // nothing.
    if (!m_receiverForm || !m_flags->moved || !m_wake) return;
    // Catches a wake that throws on the spot; one that fails later is logged by closeQuietly().
    try {
        closeQuietly(m_wake(), "Moved profile");
    } catch (const std::exception& error) {
        qDebug() << "Moved profile not shown:" << error.what();
    }
}

void ProfileMigrationPageController::lifecycleChanged(AppLifecycleState state) {
    if (state == AppLifecycleState::resumed) {
        // A picture may be read before the application is back in front. The code then waits in
        // m_scannedCode, and resuming is what picks it up.
        acceptScanned();
        return;
    }
    // Leaving the application fails the attempt, unless it left for the
    // picker or the camera.
    if (m_flags->active && !m_picking) reportFailure();
}

void ProfileMigrationPageController::showCode() {
    if (!m_receiverForm) return;
    action([this] { return showCodeSteps(); });
}

// Sets up the receiver before opening the link, so that it is in place before a peer can appear
// and a channel can deliver frames. After each wait a stale attempt closes the object it just got;
// what was already stored in members is left to release().
QCoro::Task<void> ProfileMigrationPageController::showCodeSteps() {
    capture();
    if (!current() || !m_flow) throw StateError("Transfer page unavailable");
    const auto flow = m_flow;
    const std::uint64_t attempt = m_flags->attempt;
    auto endpointWait = flow->receiverEndpoint().wait(m_tasks.token());
    const ProfileTransferFlow::Endpoint endpoint = co_await std::move(endpointWait);
    auto receiverWait = flow->receive(endpoint, admitMoveCheck(), currentCheck()).wait(m_tasks.token());
    const std::shared_ptr<ProfileTransferReceiver> receiver = co_await std::move(receiverWait);
    if (!current() || m_flags->attempt != attempt) {
        if (receiver) closeQuietly(receiver->close(), "Transfer receiver");
        co_return;
    }
    m_receiver = receiver;
    auto linkWait = flow->openLink(endpoint, currentCheck()).wait(m_tasks.token());
    const std::shared_ptr<ProfileTransferLink> link = co_await std::move(linkWait);
    if (!current() || m_flags->attempt != attempt) {
        if (link) closeQuietly(link->close(), "Transfer link");
        co_return;
    }
    m_link = link;
    // The link may report peers or errors late, so both callbacks compare the saved attempt
    // number. An error is also ignored once the attempt is no longer active.
    m_peersSubscription = link->peers().listen(
        [this, attempt](const std::shared_ptr<ProfileTransferPeer>& peer) {
            if (m_flags->attempt == attempt) attachPeer(peer);
        },
        [this, attempt](std::exception_ptr error) {
            if (m_flags->attempt != attempt || !m_flags->active) return;
            qDebug() << "Transfer link failed:" << errorText(error);
            reportFailure();
        });
    auto codesWait = link->showCodes().wait(m_tasks.token());
    const std::vector<std::string> codes = co_await std::move(codesWait);
    // No code means there is no address the other device could reach, so the attempt fails. If
    // there are several, the first is shown.
    if (!current() || m_flags->attempt != attempt || codes.empty()) {
        throw StateError("Local Wi-Fi address unavailable");
    }
    m_qr = QString::fromStdString(codes.front());
    Q_EMIT changed();
}

void ProfileMigrationPageController::readCode(bool camera) {
    if (m_receiverForm) return;
    if (camera && !cameraShown()) return;
    const auto source = camera ? ProfileTransferPictureSource::camera : ProfileTransferPictureSource::gallery;
    // The follow-up tries to use the code at once; if the application is not yet in front, the
    // code waits for lifecycleChanged().
    action([this, source] { return readCodeSteps(source); }, [this] { acceptScanned(); });
}

QCoro::Task<void> ProfileMigrationPageController::readCodeSteps(ProfileTransferPictureSource source) {
    capture();
    if (!current() || !m_flow) throw StateError("Transfer page unavailable");
    const std::uint64_t attempt = m_flags->attempt;
    // While this is set, leaving the foreground does not fail the attempt. It must be cleared on
    // the error path too, or later departures would go unnoticed.
    m_picking = true;
    std::optional<QString> picked;
    try {
        const auto picker = m_picker;
        auto picking = m_graph->runFileOperation([picker, source] { return picker->pick(source); });
        picked = co_await std::move(picking);
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        m_picking = false;
        throw;
    }
    m_picking = false;
    // Tests presented() and not current(), because the picker can return before the application is
    // in front again, and that must not discard the picture. A dismissed picker ends the attempt
    // without showing a failure.
    if (m_flags->attempt != attempt || !presented() || !picked) {
        if (m_flags->attempt == attempt && m_flags->active) end();
        co_return;
    }
    const std::shared_ptr<QrDecodeJob> job = m_scanImage(*picked);
    m_scan = job;
    std::optional<std::string> text;
    std::exception_ptr error;
    try {
        auto reading = job->result().wait(m_tasks.token());
        text = co_await std::move(reading);
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        error = std::current_exception();
    }
    // The job is cancelled after success and failure alike, before its error is passed on, so that
    // it does not outlive this step.
    auto cancelling = job->cancel();
    co_await std::move(cancelling);
    // release() may have taken the job out during the wait, so the member is cleared only if it
    // still holds this one.
    if (m_scan == job) m_scan.reset();
    if (error) std::rethrow_exception(error);
    if (!text) throw FormatError("No transfer code");
    if (m_flags->attempt == attempt) m_scannedCode = std::move(text);
}

void ProfileMigrationPageController::acceptScanned() {
    // Called from the reading action's follow-up and from resuming, whichever first finds the page
    // ready. The busy test must come before the code is taken out: action() would drop the call
    // and the code would be lost. Taking it out also ensures it is used once.
    if (!m_scannedCode || !current() || m_busy) return;
    std::string code = std::exchange(m_scannedCode, std::nullopt).value();
    action([this, code = std::move(code)] { return acceptSteps(code); });
}

// Continues the attempt that readCodeSteps() opened, without a new capture(). The flow is known to
// exist, since reading a code fails without one.
QCoro::Task<void> ProfileMigrationPageController::acceptSteps(std::string code) {
    const auto flow = m_flow;
    const std::uint64_t attempt = m_flags->attempt;
    auto endpointWait = flow->createEndpoint().wait(m_tasks.token());
    const ProfileTransferFlow::Endpoint endpoint = co_await std::move(endpointWait);
    auto linkWait = flow->openLink(endpoint, currentCheck()).wait(m_tasks.token());
    const std::shared_ptr<ProfileTransferLink> link = co_await std::move(linkWait);
    if (!current() || m_flags->attempt != attempt) {
        if (link) closeQuietly(link->close(), "Transfer link");
        co_return;
    }
    m_link = link;
    auto scanning = link->scan(std::move(code)).wait(m_tasks.token());
    const std::shared_ptr<ProfileTransferPeer> peer = co_await std::move(scanning);
    if (m_flags->attempt == attempt) attachPeer(peer);
}

void ProfileMigrationPageController::attachPeer(std::shared_ptr<ProfileTransferPeer> peer) {
    // The first peer wins; later ones are ignored for the rest of the attempt, so the code being
    // compared cannot change under the user.
    if (!peer || !current() || m_peer) return;
    m_peer = peer;
    const std::uint64_t attempt = m_flags->attempt;
    m_statesSubscription = peer->states().listen([this, attempt](const ProfileTransferSessionState& state) {
        if (m_flags->attempt != attempt) return;
        if (state == ProfileTransferSessionState::closed) {
            // Once the move is admitted a closing session is no longer a failure, as the move
            // decides the outcome from there.
            if (m_flags->active && !m_flags->moved) reportFailure();
            return;
        }
        Q_EMIT changed();
        // Opens the channel when the session itself is confirmed, not when the local user presses
        // match. Further states may repeat the call; confirmChannel() returns if a channel exists.
        if (m_peer && m_peer->confirmed() && current()) confirmChannel();
    });
    Q_EMIT changed();
}

void ProfileMigrationPageController::compare(bool match) {
    action([this, match] { return compareSteps(match); });
}

// Passes the user's answer to the peer before acting on it. A match only marks the code as
// confirmed here, and the channel follows from the session's state; a mismatch fails the attempt,
// after the peer has been told, because ending closes the link.
QCoro::Task<void> ProfileMigrationPageController::compareSteps(bool match) {
    if (!m_peer || !current()) co_return;
    const std::uint64_t attempt = m_flags->attempt;
    auto comparing = m_peer->compareCode(match).wait(m_tasks.token());
    co_await std::move(comparing);
    if (m_flags->attempt != attempt) co_return;
    if (match) {
        m_codeConfirmed = true;
        Q_EMIT changed();
    } else {
        reportFailure();
    }
}

void ProfileMigrationPageController::confirmChannel() {
    if (m_channel || !current() || !m_peer || !m_flow) return;
    const std::uint64_t attempt = m_flags->attempt;
    ProfileTransferChannelCallbacks callbacks;
    // The channel outlives the page once a move was admitted (the page goes
    // with the user interface the move replaces, see the destructor): what it
    // calls back finds the page gone. The proof's receipt, in particular,
    // comes after the new device's restart has already taken the page down.
    QPointer<ProfileMigrationPageController> self(this);
    callbacks.incoming = [self, attempt](const ProfileTransferFrame& frame) -> SharedResult<void> {
        if (!self || self->m_flags->attempt != attempt) {
            return SharedResult<void>::failed(StateError(kProfileTransferWithdrawn));
        }
        // Only the receiving form ever sets m_receiver, so a frame arriving at the source is
        // refused.
        if (!self->m_receiver) return SharedResult<void>::failed(StateError("Unexpected transfer frame"));
        return self->m_receiver->receive(frame);
    };
    callbacks.failed = [self, attempt](std::exception_ptr error) {
        if (!self || self->m_flags->attempt != attempt || !self->m_flags->active) return;
        qDebug() << "Transfer channel failed:" << errorText(error);
        self->reportFailure();
    };
    callbacks.accepted = [self, attempt](const ProfileTransferFrame& frame) {
        // The accepted proof completes the transfer; other accepted frames leave the attempt
        // running. The received profile is woken first and the attempt ended after it.
        if (!self || self->m_flags->attempt != attempt || frame.kind != ProfileTransferFrame::Kind::proof) return;
        self->showReceivedProfile();
        self->end();
    };
    try {
        m_channel = m_flow->openChannel(m_peer, std::move(callbacks));
    } catch (const std::exception& error) {
        qDebug() << "Transfer channel not opened:" << error.what();
        reportFailure();
        return;
    }
    Q_EMIT changed();
    HapticFeedback::shared().selectionClick();
}

void ProfileMigrationPageController::copy() {
    if (m_receiverForm) return;
    action([this] { return copySteps(); });
}

QCoro::Task<void> ProfileMigrationPageController::copySteps() {
    if (!m_channel || !m_peer || !m_peer->fingerprint() || !current()) co_return;
    const auto flow = m_flow;
    const std::uint64_t attempt = m_flags->attempt;
    // When the flow reports that this profile has already moved, nothing is copied again: the
    // remaining work is finished, the attempt ended and the page closed. The route is tested
    // directly, because current() is false once end() has run.
    if (mode() == ProfileMigrationMode::moved) {
        auto finishing = flow->finishRetiredSource(m_channel, currentCheck()).wait(m_tasks.token());
        co_await std::move(finishing);
        auto ending = end().wait(m_tasks.token());
        co_await std::move(ending);
        if (m_navigator && m_route && m_navigator->isCurrent(*m_route)) leave();
        co_return;
    }
    QPointer<ProfileMigrationPageController> self(this);
    const auto progress = [self](int sent) {
        // Repeated counts are skipped, so the page is not refreshed without a visible change.
        if (!self || sent == self->m_progress) return;
        self->m_progress = sent;
        Q_EMIT self->changed();
    };
    auto preparing =
        flow->prepareSource(m_channel, currentCheck(), m_includeDocuments, m_includeHistory, progress).wait(m_tasks.token());
    ProfileTransferFlow::Prepared prepared = co_await std::move(preparing);
    // A frame that arrives for an attempt that has gone is handed back at once.
    if (m_flags->attempt != attempt || !m_flags->active) {
        if (prepared) flow->releaseSource(prepared);
        co_return;
    }
    m_prepared = std::move(prepared);
    Q_EMIT changed();
}

void ProfileMigrationPageController::move() {
    if (m_receiverForm) return;
    action([this] { return moveSteps(); });
}

// Waits for the move, then ends the attempt whether it succeeded or not. A release error is only
// logged, so that the error of the move itself is the one passed on.
QCoro::Task<void> ProfileMigrationPageController::moveSteps() {
    if (!m_prepared || !m_channel || !m_peer || !m_peer->fingerprint() || !current()) co_return;
    std::exception_ptr error;
    try {
        auto moving = m_flow->moveSource(m_prepared, m_channel, *m_peer->fingerprint(), admitMoveCheck(), currentCheck())
                          .wait(m_tasks.token());
        co_await std::move(moving);
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        error = std::current_exception();
    }
    // The attempt ends either way; a failure then leaves the action with no
    // attempt under way, so no retry hint shows.
    auto ending = end().wait(m_tasks.token());
    try {
        co_await std::move(ending);
    } catch (const OperationCancelled&) {
        throw;
    } catch (const std::exception& releaseError) {
        qDebug() << "Profile transfer not released after the move:" << releaseError.what();
    }
    if (error) std::rethrow_exception(error);
}

void ProfileMigrationPageController::cancel() {
    // An admitted move cannot be cancelled; foot() stops offering it under the same condition.
    if (!m_flags->active || m_flags->moved) return;
    end();
}

void ProfileMigrationPageController::leave() {
    // After the current turn: removing the route destroys this page, and the
    // call may come from inside its own work or one of its buttons.
    QPointer<ProfileMigrationPageController> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (!self || !self->m_navigator || !self->m_route) return;
            // leave() may have been called twice or the route removed meanwhile, so the queued
            // call looks for it again.
            if (self->m_navigator->contains(*self->m_route)) self->m_navigator->removeRoute(*self->m_route);
        },
        Qt::QueuedConnection);
}

void ProfileMigrationPageController::restartReceiving() {
    if (m_flags->active || !presented() || mode() != ProfileMigrationMode::receiving) return;
    if (m_ui) m_ui->open(kEmergencyErasePageUrl);
}

void ProfileMigrationPageController::setIncludeHistory(bool include) {
    if (m_includeHistory == include) return;
    m_includeHistory = include;
    Q_EMIT changed();
}

void ProfileMigrationPageController::setIncludeDocuments(bool include) {
    // Documents cannot be changed while history is off, but the stored choice stays: with
    // documents on, turning history off shows them off, and turning it on again shows them on.
    if (!m_includeHistory || m_includeDocuments == include) return;
    m_includeDocuments = include;
    Q_EMIT changed();
}

// Chooses the part of the page to show; the order of the tests matters because several can hold at
// once. The source goes from "idle" through "comparing" and "connected" to "move", with "working"
// in between. A receiver shows "code", then "comparing" although the QR code is still held, and
// stays at "working" once its channel is open. "move" is tested before "connected" because a
// prepared copy still has its channel.
QString ProfileMigrationPageController::block() const {
    const bool codeKnown = m_peer && m_peer->code().has_value();
    if (m_busy || (m_receiverForm && m_channel) || (m_peer && !codeKnown)) return QStringLiteral("working");
    if (!m_channel && codeKnown) return QStringLiteral("comparing");
    if (m_prepared) return QStringLiteral("move");
    if (m_channel) return QStringLiteral("connected");
    if (m_qr) return QStringLiteral("code");
    return QStringLiteral("idle");
}

bool ProfileMigrationPageController::choicesShown() const { return mode() == ProfileMigrationMode::ordinary; }

bool ProfileMigrationPageController::cameraShown() const { return m_picker && m_picker->cameraAvailable(); }

QString ProfileMigrationPageController::foot() const {
    if (m_flags->active && !m_flags->moved) return QStringLiteral("cancel");
    if (mode() != ProfileMigrationMode::ordinary && m_receiverForm && !m_busy) return QStringLiteral("erase");
    return {};
}

QString ProfileMigrationPageController::comparisonCode() const {
    if (!m_peer) return {};
    return m_peer->code().value_or(QString());
}

QString ProfileMigrationPageController::progressText() const {
    // A count of 0 gives empty text, so no number shows before the first progress arrives.
    if (m_progress <= 0 || !m_texts) return {};
    return formatDecimal(m_texts->localeName().toStdString(), static_cast<std::int64_t>(m_progress));
}

// Defines a getter that returns the localized text, or an empty string until attach() has supplied
// the texts, so QML can bind to it early.
#define ULVOX_TRANSFER_TEXT(getter, key) \
    QString ProfileMigrationPageController::getter() const { return m_texts ? m_texts->key() : QString(); }

QString ProfileMigrationPageController::title() const {
    if (!m_texts) return {};
    return m_receiverForm ? m_texts->profileTransferFromPhone() : m_texts->profileTransferTitle();
}

QString ProfileMigrationPageController::copyButtonText() const {
    if (!m_texts) return {};
    return mode() == ProfileMigrationMode::ordinary ? m_texts->profileTransferCopy() : m_texts->profileTransferResume();
}

ULVOX_TRANSFER_TEXT(retryHint, profileTransferRetryHint)
ULVOX_TRANSFER_TEXT(keepOpenText, profileTransferKeepOpen)
ULVOX_TRANSFER_TEXT(copyText, profileTransferCopy)
ULVOX_TRANSFER_TEXT(compareHint, inPersonCompareHint)
ULVOX_TRANSFER_TEXT(matchText, verificationMatch)
ULVOX_TRANSFER_TEXT(mismatchText, verificationMismatch)
ULVOX_TRANSFER_TEXT(moveHint, profileTransferMoveHint)
ULVOX_TRANSFER_TEXT(moveText, profileTransferMove)
ULVOX_TRANSFER_TEXT(historyText, profileTransferHistory)
ULVOX_TRANSFER_TEXT(documentsText, profileTransferDocuments)
ULVOX_TRANSFER_TEXT(qrDescription, appInviteQrDescription)
ULVOX_TRANSFER_TEXT(showCodeText, profileTransferShowCode)
ULVOX_TRANSFER_TEXT(readCodeText, profileTransferReadCode)
ULVOX_TRANSFER_TEXT(galleryText, galleryAction)
ULVOX_TRANSFER_TEXT(cancelText, cancel)
ULVOX_TRANSFER_TEXT(eraseText, emergencyEraseAction)

#undef ULVOX_TRANSFER_TEXT

}  // namespace ulvox
