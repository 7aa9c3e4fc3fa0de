/*
 * Runs one turn at a time: a start makes a fresh token and asks the starter for a release
 * callback, and the end drops the token and calls that callback. The token is the hold's identity,
 * so a check handed out for an earlier hold fails even while a later one runs. A key's hold also
 * remembers its key, which tells it apart from a pointer's hold when the focus goes or a long
 * press ends.
 */
#include "ulvoxen_app/screens/monitor/return_voice_hold.h"

#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

namespace ulvox {
namespace {

bool holdKey(int key) { return key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter; }

}  // namespace

ReturnVoiceHold::ReturnVoiceHold(ReturnVoiceStarter& starter, QObject* parent) : QObject(parent), m_starter(starter) {}

ReturnVoiceHold::~ReturnVoiceHold() {
    // A hold that outlives its button still ends its turn.
    if (m_release) {
        const auto release = std::move(m_release);
        release();
    }
}

void ReturnVoiceHold::setEnabled(bool enabled) {
    if (enabled == m_enabled) return;
    m_enabled = enabled;
    Q_EMIT changed();
}

void ReturnVoiceHold::start() {
    if (holding() || !m_enabled || !m_onScreen || !m_starter.canStartVoice()) return;
    auto token = std::make_shared<Token>();
    // Set before the starter is called, so the hold check can already pass inside startVoice.
    m_token = token;
    const QPointer<ReturnVoiceHold> self(this);
    const std::weak_ptr<Token> weak = token;
    std::function<void()> release = m_starter.startVoice([self, weak] {
        const auto held = weak.lock();
        return self && held && self->m_token == held && self->m_onScreen && self->m_starter.canStartVoice();
    });
    // The starter may have destroyed this object; no member may be touched then.
    if (!self) return;
    if (!release) {
        m_token.reset();
        Q_EMIT changed();
        return;
    }
    m_release = std::move(release);
    ++m_clicks;
    Q_EMIT changed();
}

void ReturnVoiceHold::release() {
    m_heldKey.reset();
    if (!holding()) return;
    m_token.reset();
    // Moved out and the state cleared first: a release called again from the signal or the
    // callback finds no hold.
    const auto callback = std::move(m_release);
    m_release = nullptr;
    Q_EMIT changed();
    if (callback) callback();
}

bool ReturnVoiceHold::keyPressed(int key) {
    if (!holdKey(key)) return false;
    if (!holding()) {
        start();
        if (holding()) m_heldKey = key;
    }
    return true;
}

bool ReturnVoiceHold::keyReleased(int key) {
    if (!holdKey(key)) return false;
    if (m_heldKey == key) release();
    return true;
}

void ReturnVoiceHold::longPressStarted() { start(); }

void ReturnVoiceHold::longPressEnded() {
    // A key's hold outlasts the end of a long press.
    if (!m_heldKey) release();
}

void ReturnVoiceHold::focusLost() {
    if (m_heldKey) release();
}

void ReturnVoiceHold::removed() {
    m_onScreen = false;
    m_heldKey.reset();
    if (!holding()) return;
    m_token.reset();
    auto callback = std::move(m_release);
    m_release = nullptr;
    Q_EMIT changed();
    if (!callback) return;
    // After the frame, and even when the button's hold is gone by then.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [callback = std::move(callback)] { callback(); }, Qt::QueuedConnection);
}

}  // namespace ulvox
