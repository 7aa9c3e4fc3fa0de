/*
 * Turns a borrowed video controller's value into slider, time and button state, and runs play,
 * pause and seek as coroutines. The controller's change signal is forwarded as `changed`, so
 * getters read it afresh and cache nothing. A drag value overrides the played position until the
 * last requested seek has ended. Toggles are limited to one at a time, and releases feed a single
 * drain loop through one pending slot.
 */
#include "ulvoxen_app/screens/conversation/attachment_video_page_model.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include <QCoroTask>

#include "ulvoxen_app/screens/conversation/playback_rules.h"

namespace ulvox {

AttachmentVideoPageModel::AttachmentVideoPageModel(QObject* parent)
    : QObject(parent), m_alive(std::make_shared<const int>(0)) {}

AttachmentVideoPageModel::~AttachmentVideoPageModel() {
    // A running drain ends after the seek in flight.
    m_pendingSeek.reset();
    // Expires the weak copies held by the coroutines, which test them after a wait before touching
    // members.
    m_alive.reset();
}

void AttachmentVideoPageModel::bind(VideoPlayerController* controller, AppLocalizations texts) {
    // The old controller must be disconnected first, or its changes would go on refreshing a page
    // bound to another one.
    if (m_controller) disconnect(m_controller, nullptr, this, nullptr);
    m_controller = controller;
    m_texts = std::move(texts);
    if (controller) connect(controller, &VideoPlayerController::valueChanged, this, &AttachmentVideoPageModel::changed);
    Q_EMIT changed();
}

std::int64_t AttachmentVideoPageModel::durationMs() const {
    // The controller counts in microseconds; the division drops the rest, so 1999 becomes 1 ms.
    return m_controller ? m_controller->value().duration.count() / 1000 : 0;
}

bool AttachmentVideoPageModel::ready() const {
    if (!m_controller) return false;
    const auto value = m_controller->value();
    return value.initialized && !value.errorDescription && durationMs() > 0;
}

bool AttachmentVideoPageModel::videoError() const {
    return m_controller && m_controller->value().errorDescription.has_value();
}

bool AttachmentVideoPageModel::playing() const { return m_controller && m_controller->value().playing; }

double AttachmentVideoPageModel::sliderMaximum() const {
    const auto duration = durationMs();
    // An unknown duration gives a range of 0 to 1, so the slider never has an empty range.
    return duration > 0 ? static_cast<double>(duration) : 1.0;
}

double AttachmentVideoPageModel::sliderValue() const {
    const double position = m_controller ? static_cast<double>(m_controller->value().position.count()) / 1000.0 : 0;
    // A drag wins over the played position. With a duration of 5000 ms, a drag to 6200 shows 5000.
    return std::clamp(m_drag.value_or(position), 0.0, sliderMaximum());
}

double AttachmentVideoPageModel::aspectRatio() const {
    const double ratio = m_controller ? m_controller->value().aspectRatio : 1;
    // The comparison also fails for NaN, so that falls back to 1 as well.
    return ratio > 0 ? ratio : 1;
}

QString AttachmentVideoPageModel::positionText() const {
    const std::string locale = m_texts ? m_texts->localeName().toStdString() : std::string("en");
    // Built from the slider value, so the time follows the finger during a drag.
    return videoPlayerTime(std::llround(sliderValue()), locale);
}

QString AttachmentVideoPageModel::durationText() const {
    const std::string locale = m_texts ? m_texts->localeName().toStdString() : std::string("en");
    return videoPlayerTime(durationMs(), locale);
}

QString AttachmentVideoPageModel::toggleTooltip() const {
    if (!m_texts) return {};
    return playing() ? m_texts->pauseMediaAction() : m_texts->playMediaAction();
}

void AttachmentVideoPageModel::attachOutput(QObject* output) {
    if (m_controller) m_controller->setVideoOutput(output);
}

void AttachmentVideoPageModel::toggle() {
    // The flag is set before the task starts, so further presses are dropped until the running one
    // has finished.
    if (m_toggling) return;
    m_toggling = true;
    Q_EMIT changed();
    m_tasks.start([this]() { return toggleSteps(); }, "video toggle");
}

QCoro::Task<void> AttachmentVideoPageModel::toggleSteps() {
    const std::weak_ptr<const int> alive = m_alive;
    const QPointer<VideoPlayerController> controller = m_controller;
    bool ok = true;
    try {
        if (!controller) throw StateError("Video controller gone");
        if (controller->value().playing) {
            co_await controller->pause();
        } else {
            const auto value = controller->value();
            // At the end, play starts over from zero. While seeks are draining this is skipped,
            // since the user has just chosen a position and a rewind would compete with it.
            if (!m_draining && value.position >= value.duration) {
                co_await controller->seekTo(std::chrono::microseconds(0));
                if (alive.expired() || !controller) co_return;
            }
            co_await controller->play();
        }
    } catch (const std::exception& error) {
        qDebug("A video play or pause failed: %s", error.what());
        ok = false;
    }
    if (alive.expired()) co_return;
    m_failed = !ok;
    m_toggling = false;
    Q_EMIT changed();
}

void AttachmentVideoPageModel::startDrag() {
    if (!ready()) return;
    m_dragging = true;
}

void AttachmentVideoPageModel::drag(double milliseconds) {
    if (!ready()) return;
    m_drag = milliseconds;
    Q_EMIT changed();
}

void AttachmentVideoPageModel::release(double milliseconds) {
    if (!ready()) return;
    m_dragging = false;
    m_drag = milliseconds;
    // One slot, overwritten by each release: with a seek in flight, releases at 1000, 2000 and
    // 3000 leave just 3000 to seek to.
    m_pendingSeek = std::llround(milliseconds);
    Q_EMIT changed();
    if (m_draining) return;
    m_draining = true;
    m_tasks.start([this]() { return drainSeeks(); }, "video seeks");
}

QCoro::Task<void> AttachmentVideoPageModel::drainSeeks() {
    const std::weak_ptr<const int> alive = m_alive;
    while (!alive.expired() && m_pendingSeek) {
        const std::int64_t target = *m_pendingSeek;
        // Emptied before the wait, so that a value found afterwards is a newer release.
        m_pendingSeek.reset();
        const QPointer<VideoPlayerController> controller = m_controller;
        bool ok = true;
        try {
            if (!controller) throw StateError("Video controller gone");
            co_await controller->seekTo(std::chrono::milliseconds(target));
        } catch (const std::exception& error) {
            qDebug("A video seek failed: %s", error.what());
            ok = false;
        }
        if (alive.expired()) co_return;
        m_failed = !ok;
        // The drag value is kept while the user is dragging again or another seek waits; dropping
        // it sooner would make the slider jump back to the played position.
        if (!m_dragging && !m_pendingSeek) m_drag.reset();
        Q_EMIT changed();
    }
    if (!alive.expired()) m_draining = false;
}

}  // namespace ulvox
