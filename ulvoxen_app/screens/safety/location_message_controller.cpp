/*
 * Carries the dialog from opening to its single result. In SOS mode beginCountdown() starts a
 * timer, tick() follows it and finally calls send(); otherwise send() is called directly.
 * m_remaining doubles as the countdown flag, and m_result, once set, blocks another countdown,
 * send or cancel. Changes are announced through changed(), after which the page can read the
 * derived values afresh, and finish() adds finished() at the end.
 */
#include "ulvoxen_app/screens/safety/location_message_controller.h"

#include "ulvox_async/timer_factory.h"

namespace ulvox {

std::string MeetingPointDraft::wireText() const { return location ? location->withFallback(text) : text; }

LocationMessageController::LocationMessageController(LocationMessageInputs inputs, TimerFactory& timers,
                                                     AppLocalizations texts, QObject* parent)
    : QObject(parent), m_inputs(std::move(inputs)), m_timers(timers), m_texts(std::move(texts)) {
    // Reads m_inputs, since the parameter has already been moved from. The cut counts UTF-16
    // units, as QString does, and setText() applies the same limit.
    m_text = m_inputs.initialText.left(kMaxTextLength);
}

// Defined here because the header only forward-declares Timer, and unique_ptr needs the complete
// type to delete it.
LocationMessageController::~LocationMessageController() = default;

QVariantMap LocationMessageController::texts() const {
    return {{QStringLiteral("title"), sosMode() ? m_texts.sosTitle() : m_texts.groupMeetingPoint()},
            {QStringLiteral("message"), sosMode() ? m_texts.sosMessage() : m_texts.groupMeetingPoint()},
            {QStringLiteral("enter"), m_texts.locationEnter()},
            {QStringLiteral("latitude"), m_texts.locationLatitude()},
            {QStringLiteral("longitude"), m_texts.locationLongitude()},
            {QStringLiteral("invalid"), m_texts.locationInvalid()},
            {QStringLiteral("remove"), m_texts.locationRemove()},
            {QStringLiteral("change"), m_texts.modifyAudience()},
            {QStringLiteral("changeTip"), m_texts.sosRecipients()},
            {QStringLiteral("noEmergencyCall"), m_texts.sosNoEmergencyCall()},
            {QStringLiteral("bitchatNotice"), m_texts.bitchatSosPublicNotice()},
            {QStringLiteral("learnMore"), m_texts.learnMore()},
            {QStringLiteral("cancel"), m_texts.cancel()},
            {QStringLiteral("sendMessage"), m_texts.sendMessageAction()},
            {QStringLiteral("recipientsLine"), m_texts.locationRecipients(m_inputs.recipients)},
            {QStringLiteral("notice"), m_texts.locationNotice()}};
}

// Two empty fields are not reported as invalid, although sendEnabled() still refuses them while
// manual entry is on.
bool LocationMessageController::showsInvalid() const {
    return m_manual && !position() && (!m_latitude.isEmpty() || !m_longitude.isEmpty());
}

std::optional<SharedLocation> LocationMessageController::position() const {
    if (!m_manual) return std::nullopt;
    return SharedLocation::parseCoordinates(m_latitude.toStdString(), m_longitude.toStdString());
}

QString LocationMessageController::positionText() const {
    const auto at = position();
    return at ? QString::fromStdString(at->coordinates()) : QString();
}

bool LocationMessageController::sendEnabled() const {
    if (!allowed()) return false;
    // An empty message blocks only the meeting point; in SOS mode send() puts the default message
    // in its place.
    if (!sosMode() && m_text.trimmed().isEmpty()) return false;
    // Opened coordinate fields must parse or be removed first, so a half-typed position is not
    // silently left out of the message.
    if (m_manual && !position()) return false;
    return !countingDown();
}

QString LocationMessageController::sendLabel() const {
    if (!sosMode()) return m_texts.sendMessageAction();
    return m_remaining ? m_texts.sosCountdown(*m_remaining) : m_texts.sosSend();
}

QString LocationMessageController::learnMoreText() const {
    return (m_inputs.publicSos ? m_texts.sosPublicNotice() : m_texts.sosPrivateNotice()) + QLatin1Char('\n') +
           m_texts.sosNoRescue();
}

void LocationMessageController::setAudience(QString recipients, bool publicSos, bool privateSos) {
    m_inputs.recipients = std::move(recipients);
    m_inputs.publicSos = publicSos;
    m_inputs.privateSos = privateSos;
    Q_EMIT changed();
}

// Only the first call counts: m_started is set before the conditions are tested, so a later
// showing starts no countdown even if the first one could not.
void LocationMessageController::shown() {
    if (m_started) return;
    m_started = true;
    if (m_inputs.autoStart && sosMode() && !m_result) beginCountdown();
}

void LocationMessageController::setText(const QString& text) {
    pauseCountdown();
    m_text = text.left(kMaxTextLength);
    Q_EMIT changed();
}

void LocationMessageController::touchText() {
    pauseCountdown();
    Q_EMIT changed();
}

void LocationMessageController::enterCoordinates() {
    if (!allowed()) return;
    stop();
    m_manual = true;
    Q_EMIT changed();
}

// Ignored during a countdown, so the position that was valid when it began is the one that goes
// out.
void LocationMessageController::setLatitude(const QString& text) {
    if (countingDown()) return;
    m_latitude = text;
    Q_EMIT changed();
}

void LocationMessageController::setLongitude(const QString& text) {
    if (countingDown()) return;
    m_longitude = text;
    Q_EMIT changed();
}

void LocationMessageController::removePosition() {
    stop();
    m_manual = false;
    m_latitude.clear();
    m_longitude.clear();
    Q_EMIT changed();
}

void LocationMessageController::expandLearnMore() {
    stop();
    Q_EMIT changed();
}

// sendEnabled() is tested here, so a countdown starts only with a permitted audience and, in
// manual entry, a position that parses.
void LocationMessageController::beginCountdown() {
    if (!sosMode() || countingDown() || m_result || !sendEnabled()) return;
    m_startedAt = m_timers.now();
    m_remaining = static_cast<int>(kCountdown.count());
    m_timer = m_timers.createPeriodic(std::chrono::seconds(1));
    // Passing this as context ends the connection together with the controller.
    connect(m_timer.get(), &Timer::fired, this, [this] { tick(); });
    m_timer->start();
    Q_EMIT changed();
}

// Losing the foreground or the permission ends the countdown for good; it does not resume when
// they return. Without an inFront callback the dialog counts as in front.
void LocationMessageController::tick() {
    if (!countingDown()) return;
    const bool front = !m_inputs.inFront || m_inputs.inFront();
    if (!front || !allowed()) {
        stop();
        Q_EMIT changed();
        return;
    }
    // Measured from the start time and not by counting ticks, so late ticks do not lengthen the
    // countdown.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kCountdown) -
                      (m_timers.now() - m_startedAt);
    if (left.count() > 0) {
        // Rounds up to whole seconds: 3800 ms left gives 4799 / 1000 = 4, and 1 ms still shows 1,
        // so 0 is never displayed.
        m_remaining = static_cast<int>((left.count() + 999) / 1000);
        Q_EMIT changed();
        return;
    }
    send();
}

// Clearing m_remaining is what makes countingDown() false. No signal is sent from here; callers
// emit changed() themselves once their own state is set.
void LocationMessageController::pauseCountdown() {
    if (m_timer) m_timer->stop();
    m_timer.reset();
    m_remaining.reset();
}

// No capture of the device's own position exists to end here.
void LocationMessageController::stop() { pauseCountdown(); }

// The countdown ends before the callback runs, so nothing is sent while the recipients are being
// chosen.
void LocationMessageController::chooseRecipients() {
    stop();
    Q_EMIT changed();
    if (m_inputs.chooseRecipients) m_inputs.chooseRecipients();
}

void LocationMessageController::interrupted() {
    if (!countingDown()) return;
    stop();
    Q_EMIT changed();
}

// Asks for permission again, as it may have gone since the button was drawn. A text of spaces
// alone counts as empty.
void LocationMessageController::send() {
    if (m_result || !allowed()) return;
    std::optional<SharedLocation> location = m_manual ? position() : std::nullopt;
    QString text = m_text.trimmed();
    if (sosMode() && text.isEmpty()) text = m_texts.sosDefaultMessage();
    if (!sosMode() && text.isEmpty()) return;
    stop();
    finish(MeetingPointDraft{text.toStdString(), std::move(location)});
}

// Needs no permission, so the dialog can be left even when sending is not allowed.
void LocationMessageController::cancel() {
    if (m_result) return;
    stop();
    finish(std::nullopt);
}

// The result is stored before the signals, so handlers of finished() can read it. A cancel sets
// the outer optional and leaves the inner one empty, which tells it from a dialog still open.
void LocationMessageController::finish(std::optional<MeetingPointDraft> draft) {
    m_result = std::move(draft);
    Q_EMIT changed();
    Q_EMIT finished();
}

}  // namespace ulvox
