/*
 * Drives the screen that previews one recording: it installs a controller through the port, opens
 * the recording in it and derives what the view shows from the controller's state at the time of
 * asking. Controller changes and the screen's own steps emit changed, after which the view can
 * read again. Keep, delete and retry run through perform, one at a time, while play and seek go
 * straight to the controller. Losing the foreground closes the read but keeps the controller.
 * Leaving and disposing share one release, which closes the read, waits for preparation and then
 * takes the controller out of the registry.
 */
#include "ulvoxen_app/screens/recordings/monitor_recording_preview_screen.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QCoreApplication>
#include <QCoroTask>
#include <QVideoFrame>
#include <QVideoSink>

#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/monitor/recordings/selected_recording_preview_output.h"
#include "ulvoxen_app/screens/recordings/monitor_recording_preview.h"
#include "ulvoxen_app/screens/recordings/recording_screens_port.h"
#include "ulvoxen_app/screens/recordings/recording_summary.h"
#include "ulvoxen_app/screens/recordings/recording_waits.h"

namespace ulvox {
MonitorRecordingPreviewScreen::MonitorRecordingPreviewScreen(AppServices& services, RecordingScreensPort& port,
                                                             RecordingScreenHost& host,
                                                             std::shared_ptr<MonitorRecordingStore> store,
                                                             MonitorRecording recording,
                                                             std::optional<QString> peerName, AppLocalizations texts,
                                                             QObject* parent)
    : QObject(parent),
      m_services(services),
      m_port(port),
      m_host(host),
      m_store(std::move(store)),
      m_recording(std::move(recording)),
      m_peerName(std::move(peerName)),
      m_texts(std::move(texts)) {}

// QObject's own destructor would cut these connections only after this class's members are gone,
// so they are cut here first.
MonitorRecordingPreviewScreen::~MonitorRecordingPreviewScreen() {
    disconnect(m_listening);
    disconnect(m_pictureRelay);
}

void MonitorRecordingPreviewScreen::showPictureIn(QObject* videoSink) {
    m_pictureTarget = videoSink;
    // Forgetting the texture gets a new sink past the early return in relayPicture: with texture 7
    // still showing, 7 differs from 0 and the relay is wired again to the new target.
    m_relayedTexture = 0;
    relayPicture();
}

void MonitorRecordingPreviewScreen::relayPicture() {
    const qint64 texture = showsPicture() ? pictureTextureId() : 0;
    // This runs at every controller change, position updates included, so the relay is rewired
    // only when the texture differs.
    if (texture == m_relayedTexture) return;
    disconnect(m_pictureRelay);
    m_relayedTexture = texture;
    auto* target = qobject_cast<QVideoSink*>(m_pictureTarget.data());
    QVideoSink* source = texture != 0 ? m_port.recordingPicture(texture) : nullptr;
    if (!target || !source) return;
    // The view owns the sink and may destroy it while frames still arrive; the guarded pointer
    // then turns null and the frame is dropped.
    const QPointer<QVideoSink> guarded(target);
    m_pictureRelay = connect(source, &QVideoSink::videoFrameChanged, this, [guarded](const QVideoFrame& frame) {
        if (guarded) guarded->setVideoFrame(frame);
    });
    // The signal reports only later frames. A paused recording may send none, so the frame already
    // in the source is copied once.
    target->setVideoFrame(source->videoFrame());
}

QVariantMap MonitorRecordingPreviewScreen::texts() const {
    return {{QStringLiteral("title"), m_texts.babyMonitorRecordings()},
            {QStringLiteral("error"), m_texts.babyMonitorRecordError()},
            {QStringLiteral("retry"), m_texts.retryAction()},
            {QStringLiteral("picture"), m_texts.babyMonitorVideo()},
            {QStringLiteral("waiting"), m_texts.babyMonitorVideoWaiting()},
            {QStringLiteral("position"), m_texts.playbackPositionLabel()},
            {QStringLiteral("keep"), m_texts.babyMonitorKeep()},
            {QStringLiteral("delete"), m_texts.deleteAction()},
            {QStringLiteral("back"), QCoreApplication::translate("QPlatformTheme", "Back")}};
}

// Gate for opening and for every action run by perform, also handed to the installed controller.
// It turns false as soon as closeOwned sets m_closing, before any release step has run.
bool MonitorRecordingPreviewScreen::foreground() const {
    return !m_disposed && !m_closing && m_host.routeCurrent() && m_host.hasForegroundFocus();
}

bool MonitorRecordingPreviewScreen::busy() const {
    return m_prepareFuture || m_acting || (m_controller && m_controller->busy());
}

bool MonitorRecordingPreviewScreen::showsError() const {
    if (m_failed || (m_controller && m_controller->lastError())) return true;
    // An idle screen without a selection counts as an error too, for example after a lost
    // permission cleared it.
    return !m_closing && !busy() && !(m_controller && m_controller->selected());
}

bool MonitorRecordingPreviewScreen::playable() const {
    if (!m_controller || !m_controller->selected()) return false;
    const MonitorRecordingState state = m_controller->selected()->state();
    return state == MonitorRecordingState::ready || state == MonitorRecordingState::retained;
}

bool MonitorRecordingPreviewScreen::showsPicture() const { return showsPlayer() && m_controller->image().has_value(); }

qint64 MonitorRecordingPreviewScreen::pictureTextureId() const {
    const auto image = showsPlayer() ? m_controller->image() : std::nullopt;
    return image ? image->textureId : 0;
}

// Width over height, so 640 by 480 gives about 1.33. Without an image, or with a size not yet
// known, 16:9 stands in and the division by zero is avoided.
double MonitorRecordingPreviewScreen::pictureAspect() const {
    const auto image = showsPlayer() ? m_controller->image() : std::nullopt;
    if (!image || image->width <= 0 || image->height <= 0) return 16.0 / 9.0;
    return static_cast<double>(image->width) / static_cast<double>(image->height);
}

bool MonitorRecordingPreviewScreen::showsWaiting() const {
    return showsPlayer() && m_controller->selected()->kind() == MonitorRecordingKind::audioVideo &&
           !m_controller->completed() && !m_controller->image();
}

QString MonitorRecordingPreviewScreen::playIcon() const {
    // Completed is tested before playing, here and in playLabel, so that icon and label agree at
    // the end of a recording.
    if (m_controller && m_controller->completed()) return QStringLiteral("replay");
    if (m_controller && m_controller->playing()) return QStringLiteral("pause");
    return QStringLiteral("play_arrow");
}

QString MonitorRecordingPreviewScreen::playLabel() const {
    if (m_controller && m_controller->completed()) return m_texts.replayMediaAction();
    if (m_controller && m_controller->playing()) return m_texts.pauseMediaAction();
    return m_texts.playMediaAction();
}

double MonitorRecordingPreviewScreen::sliderMaximum() const {
    const auto duration = m_controller ? m_controller->effectiveDuration() : std::nullopt;
    // The slider counts in microseconds. The 1000 keeps its range from being empty while no
    // duration is known.
    return static_cast<double>(duration ? duration->count() : 1000);
}

double MonitorRecordingPreviewScreen::sliderValue() const {
    // A drag wins over the playback position, so the thumb doesn't jump back under the finger. The
    // clamp holds a drag to 61000000 at 60000000 in a one-minute recording.
    const double value =
        m_dragPosition ? *m_dragPosition : static_cast<double>(m_controller ? m_controller->position().count() : 0);
    return std::clamp(value, 0.0, sliderMaximum());
}

bool MonitorRecordingPreviewScreen::sliderEnabled() const { return !busy() && m_controller && m_controller->loaded(); }

QString MonitorRecordingPreviewScreen::positionText() const {
    // Both times come from the slider values, so the text follows a drag before any seek is made.
    const std::string locale = m_texts.localeName().toStdString();
    const auto value = std::chrono::microseconds(static_cast<std::int64_t>(sliderValue()));
    const auto duration = std::chrono::microseconds(static_cast<std::int64_t>(sliderMaximum()));
    // Isolated left to right: "0:05 / 1:00" in every language.
    return QChar(0x2066) + recordingTimeLabel(value, locale) + QStringLiteral(" / ") +
           recordingTimeLabel(duration, locale, true) + QChar(0x2069);
}

bool MonitorRecordingPreviewScreen::hasSummary() const { return m_controller && m_controller->selected(); }

QVariantMap MonitorRecordingPreviewScreen::summary() const {
    if (!hasSummary()) return {};
    return recordingSummary(*m_controller->selected(), m_peerName, m_texts);
}

bool MonitorRecordingPreviewScreen::showsKeep() const {
    return !m_closing && hasSummary() && m_controller->selected()->state() == MonitorRecordingState::ready;
}

bool MonitorRecordingPreviewScreen::showsDelete() const { return !m_closing && hasSummary(); }

// ---- preparing --------------------------------------------------------------

void MonitorRecordingPreviewScreen::start() {
    // Preparation runs once; later calls only check the foreground again. retry clears m_prepared
    // to let it run anew.
    if (m_prepared || m_closing || m_disposed) {
        foregroundChanged();
        return;
    }
    m_prepared = true;
    SharedResult<void> preparing = m_tasks.run([this]() { return prepareSteps(); }, "recording screen prepare");
    // Steps that ended inside run have already reset m_prepareFuture. Storing their finished
    // result afterwards would leave busy() true for good.
    if (!preparing.isFinished()) m_prepareFuture = preparing;
    Q_EMIT changed();
}

QCoro::Task<void> MonitorRecordingPreviewScreen::prepareSteps() {
    try {
        auto installing = m_port.installMonitorRecordingPreview(
            m_services, [this] { return foreground(); }, m_store);
        std::shared_ptr<MonitorRecordingPreview> controller = co_await installing;
        m_controller = controller;
        listen();
        // The screen may have lost the foreground or begun to close while the installation was
        // awaited, so this is checked again before the recording is opened.
        if (!foreground()) {
            co_await settleRecordingWork(controller->closeRead());
        } else {
            auto opening = controller->open(m_recording);
            co_await opening;
        }
    } catch (...) {
        if (!m_disposed) m_failed = true;
    }
    m_prepareFuture.reset();
    Q_EMIT changed();
}

void MonitorRecordingPreviewScreen::listen() {
    // Dropping the earlier connection first keeps a second preparation from relaying each change
    // twice.
    disconnect(m_listening);
    if (m_controller) {
        m_listening = connect(m_controller.get(), &AppLifecycle::changed, this, [this] {
            relayPicture();
            Q_EMIT changed();
        });
    }
}

void MonitorRecordingPreviewScreen::lifecycleChanged(bool resumed) {
    if (!resumed) {
        suspend();
        return;
    }
    foregroundChanged();
}

void MonitorRecordingPreviewScreen::foregroundChanged() {
    // Coming back to the foreground opens nothing by itself; the controller's toggle opens the
    // selection again.
    if (!foreground()) suspend();
    Q_EMIT changed();
}

void MonitorRecordingPreviewScreen::suspend() {
    if (!m_controller) return;
    // The close is requested at once, within this call. The task below only waits for its outcome,
    // to show a failure.
    const auto closing = m_controller->closeRead();
    m_tasks.start(
        [this, closing]() -> QCoro::Task<void> {
            try {
                co_await closing;
            } catch (...) {
                if (!m_disposed) m_failed = true;
            }
            Q_EMIT changed();
        },
        "recording screen suspend");
}

// ---- actions ----------------------------------------------------------------

void MonitorRecordingPreviewScreen::perform(Action action) {
    // A request made while another action runs, or out of the foreground, is dropped and not
    // queued. m_acting is set before the task starts, so a quick second press is already refused.
    if (m_acting || !foreground()) return;
    m_acting = true;
    m_failed = false;
    Q_EMIT changed();
    m_tasks.start([this, action = std::move(action)]() { return performSteps(action); }, "recording screen action");
}

QCoro::Task<void> MonitorRecordingPreviewScreen::performSteps(Action action) {
    try {
        auto acting = action();
        co_await acting;
    } catch (...) {
        if (!m_disposed) m_failed = true;
    }
    m_acting = false;
    Q_EMIT changed();
}

void MonitorRecordingPreviewScreen::toggle() {
    // The result is not awaited here; showsError picks up a failure from the controller's
    // lastError.
    if (!m_controller || busy()) return;
    (void)m_controller->toggle();
    Q_EMIT changed();
}

void MonitorRecordingPreviewScreen::drag(double positionUs) {
    // Dragging only moves the thumb and the time text; the seek is made once, in dragEnded.
    m_dragPosition = positionUs;
    Q_EMIT changed();
}

void MonitorRecordingPreviewScreen::dragEnded(double positionUs) {
    m_dragPosition = positionUs;
    if (!m_controller) {
        m_dragPosition.reset();
        Q_EMIT changed();
        return;
    }
    // Rounded to the nearest whole microsecond: 1500000.6 becomes 1500001.
    const auto target = std::chrono::microseconds(static_cast<std::int64_t>(std::llround(positionUs)));
    const auto seeking = m_controller->seek(target);
    m_tasks.start(
        [this, seeking]() -> QCoro::Task<void> {
            co_await settleRecordingWork(seeking);
            // The drag value is held until the seek has settled; cleared earlier, the thumb would
            // show the old position for a moment.
            m_dragPosition.reset();
            Q_EMIT changed();
        },
        "recording screen seek");
}

void MonitorRecordingPreviewScreen::keep() {
    if (!m_controller) return;
    const auto controller = m_controller;
    perform([controller]() { return controller->keepSelected(); });
}

void MonitorRecordingPreviewScreen::remove() {
    if (m_acting || !foreground() || !m_controller) return;
    m_tasks.start([this]() { return deleteSteps(); }, "recording screen delete");
}

QCoro::Task<void> MonitorRecordingPreviewScreen::deleteSteps() {
    auto asking = m_host.confirmDeletion();
    const bool confirmed = co_await asking;
    // The question can stay open for long, so the foreground is checked again before anything is
    // deleted.
    if (!confirmed || !foreground()) co_return;
    const auto controller = m_controller;
    perform([this, controller]() -> QCoro::Task<void> {
        auto removing = controller->removeSelected();
        co_await removing;
        // The screen leaves only if the selection is really gone. leave starts its own task, so
        // this action can finish without waiting for the release.
        if (!m_disposed && !controller->selected()) leave();
    });
}

void MonitorRecordingPreviewScreen::retry() {
    // Without a controller the installation is repeated. With one, the same controller closes its
    // read and opens the recording again.
    if (!m_controller) {
        m_failed = false;
        m_prepared = false;
        start();
        return;
    }
    const auto controller = m_controller;
    // The recording the screen was given is used, not the selection, which may have been cleared.
    const MonitorRecording recording = m_recording;
    perform([controller, recording]() -> QCoro::Task<void> {
        auto closing = controller->closeRead();
        co_await closing;
        auto opening = controller->open(recording);
        co_await opening;
    });
}

// ---- leaving ----------------------------------------------------------------

void MonitorRecordingPreviewScreen::leave() {
    if (m_closeFuture || m_disposed) return;
    m_tasks.start([this]() { return leaveSteps(); }, "recording screen leave");
}

QCoro::Task<void> MonitorRecordingPreviewScreen::leaveSteps() {
    // Taken before the release, so the route gets the selection as it stood then, or an empty
    // result after a deletion.
    const std::optional<MonitorRecording> result = m_controller ? m_controller->selected() : std::nullopt;
    try {
        auto releasing = closeOwned();
        co_await releasing;
    } catch (...) {
        if (!m_disposed) {
            m_failed = true;
            Q_EMIT changed();
        }
        // A failed release keeps the route in place with the error shown.
        co_return;
    }
    // The screen may have been disposed during the wait; the host is then left alone.
    if (m_disposed) co_return;
    m_canPop = true;
    Q_EMIT changed();
    m_host.popRoute(result);
}

SharedResult<void> MonitorRecordingPreviewScreen::closeOwned() {
    // Set before the release starts, so a preparation still running closes the read where it would
    // have opened the recording.
    m_closing = true;
    // leave and dispose can overlap; the later caller joins the release under way.
    if (m_closeFuture) return *m_closeFuture;
    SharedResult<void> closing = m_tasks.run([this]() { return closeOwnedSteps(); }, "recording screen release");
    // A release that ended inside run is not stored, since m_closeFuture stands for one still
    // running.
    if (closing.isFinished()) return closing;
    m_closeFuture = closing;
    Q_EMIT changed();
    m_tasks.start(
        [this, closing]() -> QCoro::Task<void> {
            co_await settleRecordingWork(closing);
            // Only this release's own entry is cleared, never that of a later one.
            if (m_closeFuture && m_closeFuture->sameAs(closing)) m_closeFuture.reset();
            Q_EMIT changed();
        },
        "recording screen release end");
    return closing;
}

QCoro::Task<void> MonitorRecordingPreviewScreen::closeOwnedSteps() {
    const auto controller = m_controller;
    if (controller) {
        auto closing = controller->closeRead();
        co_await closing;
    }
    // A preparation still running may yet set m_controller, so it is awaited and the member is
    // read again below. Without this, a controller installed late would stay in the registry.
    if (m_prepareFuture) co_await settleRecordingWork(*m_prepareFuture);
    const auto owned = m_controller;
    if (owned) {
        // The registry may by now hold another screen's controller, which must stay. Ours is then
        // closed directly, unless that has already happened.
        if (m_services.contains<MonitorRecordingPreview>() && m_services.read<MonitorRecordingPreview>() == owned) {
            co_await m_services.remove<MonitorRecordingPreview>();
        } else if (!owned->isClosed()) {
            co_await owned->onClose();
        }
    }
    disconnect(m_listening);
}

QCoro::Task<void> MonitorRecordingPreviewScreen::dispose() {
    if (m_disposed) co_return;
    disconnect(m_listening);
    try {
        auto releasing = closeOwned();
        co_await releasing;
    } catch (...) {
    }
    // Set after the release, so its steps still see a live screen. Tasks that fail from here on no
    // longer set m_failed, and the drain is awaited because they hold a bare pointer to this
    // screen.
    m_disposed = true;
    auto draining = m_tasks.close();
    co_await draining;
}

}  // namespace ulvox
