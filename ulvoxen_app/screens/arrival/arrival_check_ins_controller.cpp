/*
 * Turns the own trip, its deliveries and the received check-ins into maps and localized strings
 * for the check-ins page. rebuild copies the source's facts and both clocks into one snapshot, and
 * the getters format from it, so the times on the page belong to one moment. The source's watch,
 * the periodic timer and a resume lead to rebuild. User actions run as tasks against the source
 * through act, with cancelling, abandoning and removing asked about first in confirmThen. They
 * leave the snapshot alone, so their effect shows after a later rebuild.
 */
#include "ulvoxen_app/screens/arrival/arrival_check_ins_controller.h"

#include <algorithm>
#include <utility>

#include <QCoreApplication>
#include <QLocale>
#include <QStringList>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/safety/arrival_texts/arrival_texts.h"

namespace ulvox {

namespace {

QString isolated(const std::string& name) { return QString::fromStdString(isolatedNickname(name)); }

bool active(const ArrivalWatch& watch) { return watch.update().state() == ArrivalState::active; }

}  // namespace

// Adds the remaining time to the local clock and puts the date in front only when the day changes.
// At 23:50 with 20 minutes left the result is 00:10 with the next day's date; at 14:00 with 20
// minutes left it is just 14:20.
QString arrivalLocalTime(const QLocale& locale, const QDateTime& now, std::chrono::microseconds remaining) {
    const QDateTime at = now.addMSecs(std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count());
    const QString time = locale.toString(at.time(), QLocale::ShortFormat);
    if (at.date() == now.date()) return time;
    return locale.toString(at.date(), QLocale::ShortFormat) + QLatin1Char(' ') + time;
}

// Orders the cards by urgency: overdue first, then active ones by the least time until their
// alert, then the rest. The list is taken by value, so the caller's snapshot keeps its own order.
// One fixed moment serves the whole sort, because a clock moving between comparisons could make
// them contradict one another.
std::vector<ArrivalReceivedEntry> sortedArrivals(std::vector<ArrivalReceivedEntry> received, ProtocolTime now) {
    std::stable_sort(received.begin(), received.end(), [now](const ArrivalReceivedEntry& a, const ArrivalReceivedEntry& b) {
        const bool alertA = a.watch.needsAlert(now);
        const bool alertB = b.watch.needsAlert(now);
        if (alertA != alertB) return alertA;
        const bool activeA = active(a.watch);
        const bool activeB = active(b.watch);
        if (activeA != activeB) return activeA;
        // Both entries have the same state here, so testing one is enough. With alerts 5 and 20
        // minutes away, the one with 5 comes first; equal times fall through to the id.
        if (activeA) {
            const auto leftA = a.watch.alertRemaining(now);
            const auto leftB = b.watch.alertRemaining(now);
            if (leftA != leftB) return leftA < leftB;
        }
        // Ids compare as text, the greater first, so "b" precedes "a". Equal ids count as
        // equivalent and keep their incoming order.
        return a.id > b.id;
    });
    return received;
}

// Decides whether the received cards stand above the own trip. An overdue one puts them first
// whatever the own trip does. Otherwise they lead only if one is active and the own trip is not,
// so with both active and nothing overdue the own trip stays on top.
bool receivedGoesFirst(const std::vector<ArrivalReceivedEntry>& received, const std::optional<OutgoingArrival>& plan,
                       ProtocolTime now) {
    const bool overdue = std::any_of(received.begin(), received.end(),
                                     [now](const ArrivalReceivedEntry& entry) { return entry.watch.needsAlert(now); });
    if (overdue) return true;
    const bool ownActive = plan && active(plan->watch());
    const bool receivedActive =
        std::any_of(received.begin(), received.end(), [](const ArrivalReceivedEntry& entry) { return active(entry.watch); });
    return !ownActive && receivedActive;
}

ArrivalCheckInsController::ArrivalCheckInsController(std::shared_ptr<ArrivalCheckInsSource> source,
                                                     ArrivalCheckInsPorts ports, TimerFactory& timers,
                                                     AppLocalizations texts, bool protection, bool mobile,
                                                     QObject* parent)
    : QObject(parent),
      m_source(std::move(source)),
      m_ports(std::move(ports)),
      m_timers(timers),
      m_texts(std::move(texts)),
      m_protection(protection),
      m_mobile(mobile),
      m_tasks("Arrival check-ins page closed") {
    const AppLocalizations& t = m_texts;
    // These labels do not depend on the facts, so they are built once here and not again in
    // rebuild.
    m_textMap = {
        {QStringLiteral("back"), QCoreApplication::translate("QPlatformTheme", "Back")},
        {QStringLiteral("protectionUnavailable"), t.protectionUnavailable()},
        {QStringLiteral("unavailable"), t.arrivalUnavailable()},
        {QStringLiteral("retry"), t.retryAction()},
        {QStringLiteral("yourTrip"), t.arrivalYourTrip()},
        {QStringLiteral("stepChoose"), t.arrivalStepChoose()},
        {QStringLiteral("stepConfirm"), t.arrivalStepConfirm(t.arrivalConfirmAction())},
        {QStringLiteral("stepAlert"), t.arrivalStepAlert(15)},
        {QStringLiteral("create"), t.arrivalCreate()},
        {QStringLiteral("confirmAction"), t.arrivalConfirmAction()},
        {QStringLiteral("extendAction"), t.arrivalExtendAction()},
        {QStringLiteral("cancelAction"), t.arrivalCancelAction()},
        {QStringLiteral("sendingTitle"), t.arrivalSendingTitle()},
        {QStringLiteral("abandon"), t.safetyCancelPending()},
        {QStringLiteral("watching"), t.arrivalWatching()},
        {QStringLiteral("delete"), t.deleteAction()},
        {QStringLiteral("requirements"), t.arrivalRequirements()},
        {QStringLiteral("mayBeLate"), t.arrivalMayBeLate()},
        {QStringLiteral("noRescue"), t.arrivalNoRescue()},
        {QStringLiteral("rulesTitle"), t.arrivalRulesTitle()},
        {QStringLiteral("rules"), t.arrivalRules() + QStringLiteral("\n\n") + t.arrivalPlatformHint()},
    };
    startTimer();
    // Watching starts before the first reading, so a change arriving between the two is not lost.
    // The rebuild then fills the snapshot that the getters rely on.
    m_watch = m_source->watch([this] { rebuild(); });
    rebuild();
}

// Both the watch and the timer call rebuild on this object, so they end before the members are
// destroyed.
ArrivalCheckInsController::~ArrivalCheckInsController() {
    m_watch.reset();
    m_timer.reset();
}

QString ArrivalCheckInsController::title() const {
    return m_protection ? m_texts.protectionTitle() : m_texts.arrivalTitle();
}

// One failed alarm, failed piece of work or unreadable record, on the inbox or the sender side, is
// enough to report trouble.
bool ArrivalCheckInsController::unavailable() const {
    return m_facts.alarmFailures > 0 || m_facts.inboxWorkFailed || m_facts.senderWorkFailed ||
           m_facts.inboxUnreadable > 0 || m_facts.senderUnreadable > 0;
}

bool ArrivalCheckInsController::receivedFirst() const {
    return receivedGoesFirst(m_facts.received, m_facts.plan, m_now);
}

// Describes the own trip as of the last rebuild; an empty map means there is no plan. An ended
// trip still yields a map, with its final status but without an expected time or alert step.
QVariantMap ArrivalCheckInsController::trip() const {
    if (!m_facts.plan) return {};
    const ArrivalWatch& watch = m_facts.plan->watch();
    const ArrivalCheckIn& update = watch.update();
    const bool isActive = update.state() == ArrivalState::active;
    const bool due = watch.needsConfirmation(m_now);
    const auto remaining = watch.remaining(m_now);
    QString status;
    switch (update.state()) {
    case ArrivalState::cancelled:
        status = m_texts.arrivalCancelled();
        break;
    case ArrivalState::confirmed:
        status = m_texts.arrivalConfirmed();
        break;
    case ArrivalState::active:
        // Once the trip is due, the call to confirm replaces the countdown.
        status = due ? m_texts.arrivalConfirmAction() : m_texts.arrivalTimeRemaining(arrivalMinutes(m_texts, remaining));
        break;
    }
    QStringList names;
    for (const PrivateTarget& target : m_facts.plan->targets()) names << isolated(target.name());
    QVariantList extensions;
    for (const std::int64_t minutes : kExtensions) {
        const auto added = std::chrono::minutes(minutes);
        extensions.push_back(QVariantMap{
            {QStringLiteral("minutes"), static_cast<int>(minutes)},
            {QStringLiteral("label"), QStringLiteral("+ ") + arrivalMinutes(m_texts, added)},
            {QStringLiteral("enabled"), !busy() && added + remaining <= kMaxRemaining},
        });
    }
    return {
        {QStringLiteral("active"), isActive},
        {QStringLiteral("expected"), isActive && !due
                                         ? m_texts.arrivalExpectedAt(arrivalLocalTime(
                                               QLocale(m_texts.localeName()), m_localNow, remaining))
                                         : QString()},
        {QStringLiteral("status"), status},
        {QStringLiteral("stepAlert"), isActive ? m_texts.arrivalStepAlert(15) : QString()},
        {QStringLiteral("note"), QString::fromStdString(update.note())},
        {QStringLiteral("recipients"), m_texts.locationRecipients(names.join(QStringLiteral(", ")))},
        {QStringLiteral("extensions"), extensions},
    };
}

// True only for a plan that exists and has ended. It is also false without a plan, so create tests
// for that case separately.
bool ArrivalCheckInsController::startAfterTrip() const {
    return m_facts.plan && m_facts.plan->watch().update().state() != ArrivalState::active;
}

QVariantList ArrivalCheckInsController::deliveries() const {
    QVariantList rows;
    for (const ArrivalDelivery& delivery : m_facts.deliveries) {
        // Stays empty for an active update. The state comes from the update this delivery carries,
        // which tells a confirmation or cancellation on its way apart from the trip's ordinary
        // messages.
        QString revision;
        if (delivery.update().state() == ArrivalState::confirmed) revision = m_texts.arrivalConfirmed();
        if (delivery.update().state() == ArrivalState::cancelled) revision = m_texts.arrivalCancelled();
        // Failed and pending deliveries can still be acted on; in other states both buttons are
        // disabled.
        const bool open =
            delivery.state() == ArrivalDeliveryState::failed || delivery.state() == ArrivalDeliveryState::pending;
        rows.push_back(QVariantMap{
            {QStringLiteral("token"), QString::fromStdString(delivery.token())},
            {QStringLiteral("name"), isolated(delivery.target().name())},
            {QStringLiteral("revision"), revision},
            {QStringLiteral("label"), arrivalDeliveryLabel(m_texts, delivery, m_facts.groups)},
            {QStringLiteral("open"), open},
            {QStringLiteral("retryEnabled"), open && !busy() && !m_source->targetIssue(delivery.target())},
            {QStringLiteral("abandonEnabled"), open && !busy()},
        });
    }
    return rows;
}

QVariantList ArrivalCheckInsController::received() const {
    QVariantList cards;
    const QLocale locale(m_texts.localeName());
    // Sorted by the snapshot's moment, the same one that the alert and status below use, so the
    // order and the labels agree.
    for (const ArrivalReceivedEntry& entry : sortedArrivals(m_facts.received, m_now)) {
        const ArrivalWatch& watch = entry.watch;
        const bool alert = watch.needsAlert(m_now);
        QString status;
        switch (watch.update().state()) {
        case ArrivalState::cancelled:
            status = m_texts.arrivalCancelled();
            break;
        case ArrivalState::confirmed:
            // A recorded alert marks the confirmation as late, even though the check-in is no
            // longer active.
            status = watch.alertRecorded() ? m_texts.arrivalLateConfirmed() : m_texts.arrivalConfirmed();
            break;
        case ArrivalState::active:
            // The alert is tested first because confirmation may be due at the same time, and the
            // overdue text must win. Past the due moment but before the alert the card shows the
            // grace text, and earlier than that the minutes left.
            if (alert) {
                status = m_texts.arrivalOverdue(isolated(entry.origin.authorName));
            } else if (watch.needsConfirmation(m_now)) {
                status = m_texts.arrivalGrace();
            } else {
                status = arrivalMinutes(m_texts, watch.remaining(m_now));
            }
            break;
        }
        QString last;
        // An author may be missing here, still awaited, or known to have no message; in these
        // cases the line stays empty.
        if (const auto found = m_lastMessages.find(entry.origin.author); found != m_lastMessages.end() && found->second) {
            const QDateTime local = found->second->toLocalTime();
            last = m_texts.arrivalLastMessage(locale.toString(local.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
                                              locale.toString(local.time(), QLocale::ShortFormat));
        }
        cards.push_back(QVariantMap{
            {QStringLiteral("id"), QString::fromStdString(entry.id)},
            {QStringLiteral("name"), isolated(entry.origin.authorName)},
            {QStringLiteral("group"), entry.origin.groupName ? isolated(*entry.origin.groupName) : QString()},
            {QStringLiteral("status"), status},
            {QStringLiteral("note"), QString::fromStdString(watch.update().note())},
            {QStringLiteral("lastMessage"), last},
            {QStringLiteral("alert"), alert},
            {QStringLiteral("advice"), alert ? m_texts.arrivalAdvice() : QString()},
        });
    }
    return cards;
}

bool ArrivalCheckInsController::ticking() const { return m_timer && m_timer->isActive(); }

// Replaces the whole snapshot before announcing it, so listeners that read the getters on changed
// see facts and clocks from the same reading. It announces even when the facts are equal, since
// the times shown move with the clock.
void ArrivalCheckInsController::rebuild() {
    m_facts = m_source->facts();
    m_now = m_source->now();
    m_localNow = m_source->localNow();
    askLastMessages();
    Q_EMIT changed();
}

// Looks up the latest message time for authors not asked about yet. The answers are kept by
// author, so two check-ins from one person share a single lookup.
void ArrivalCheckInsController::askLastMessages() {
    for (const ArrivalReceivedEntry& entry : m_facts.received) {
        const std::string& author = entry.origin.author;
        if (m_lastMessages.contains(author)) continue;
        // Awaited: nothing shows until the answer comes.
        m_lastMessages.emplace(author, std::nullopt);
        m_tasks.start(
            [this, author]() -> QCoro::Task<void> {
                auto reading = m_source->latestReceivedAt(author);
                const std::optional<QDateTime> at = co_await reading;
                m_lastMessages[author] = at;
                // Without a message the line stays empty as before, so there is nothing new to
                // announce.
                if (at) Q_EMIT changed();
            },
            "arrival last message");
    }
}

// Replaces a running timer, so the next tick is a full kTick away. Both callers rebuild right
// afterwards, which keeps the page current until then.
void ArrivalCheckInsController::startTimer() {
    m_timer.reset();
    m_timer = m_timers.createPeriodic(kTick);
    connect(m_timer.get(), &Timer::fired, this, [this] { rebuild(); });
    m_timer->start();
}

// On resume the page first redraws with the present clock, then asks the source to refresh, whose
// news arrives through the watch. Paused and hidden stop the ticking; other states leave the timer
// as it is.
void ArrivalCheckInsController::setLifecycle(AppLifecycleState state) {
    if (state == AppLifecycleState::resumed) {
        startTimer();
        rebuild();
        // The operation holds its own share of the source, which therefore stays alive while the
        // operation needs it.
        act([source = m_source] { return source->refresh(); });
        return;
    }
    if (state == AppLifecycleState::paused || state == AppLifecycleState::hidden) m_timer.reset();
}

// The returned function carries a copy of the texts, so the source can compose messages with it
// without reaching back into this controller.
ArrivalCheckInsSource::TextFor ArrivalCheckInsController::textFor() const {
    return [texts = m_texts](const ArrivalCheckIn& checkIn) { return arrivalMessage(texts, checkIn); };
}

// Runs one operation against the source as a task and turns a failure into a generic message, if
// the page supplied a way to show one. Callers get no result and learn of success through the
// source's changes.
void ArrivalCheckInsController::act(Operation operation) {
    m_tasks.start(
        [this, operation = std::move(operation)]() -> QCoro::Task<void> {
            try {
                // Starting the operation lies inside the try as well, so an exception thrown
                // before the first wait is reported like a later one.
                auto running = operation();
                co_await running;
            } catch (const OperationCancelled&) {
                // Cancellation is passed on, not shown to the user as an error.
                throw;
            } catch (const std::exception&) {
                // The page is still shown while its controller lives.
                if (m_ports.message) m_ports.message(m_texts.error_generic());
            }
        },
        "arrival check-ins action");
}

// Asks the user first and runs the operation only on a yes. Without a confirm port nothing happens
// at all, so these actions cannot go through unasked.
void ArrivalCheckInsController::confirmThen(QString text, Operation operation) {
    if (!m_ports.confirm) return;
    m_tasks.start(
        [this, text = std::move(text), operation = std::move(operation)]() -> QCoro::Task<void> {
            auto asking = m_ports.confirm(text);
            const bool confirmed = co_await asking;
            // Handed to act as a task of its own, so its failures are reported the same way as
            // those of unasked actions.
            if (confirmed) act(operation);
        },
        "arrival check-ins confirmation");
}

void ArrivalCheckInsController::retry() {
    act([source = m_source] { return source->refresh(); });
}

// A new trip may follow an ended one but not replace an active one.
void ArrivalCheckInsController::create() {
    if (busy() || (m_facts.plan && !startAfterTrip())) return;
    if (m_ports.create) m_ports.create();
}

// Needs an active trip. Unlike cancelTrip it asks no question and finishes the trip at once.
void ArrivalCheckInsController::confirmArrival() {
    if (busy() || !m_facts.plan || !active(m_facts.plan->watch())) return;
    act([source = m_source, text = textFor()] { return source->finish(ArrivalState::confirmed, text); });
}

void ArrivalCheckInsController::extend(int minutes) {
    if (busy() || !m_facts.plan || !active(m_facts.plan->watch())) return;
    // Only the steps offered in trip are accepted; other values are dropped silently.
    if (std::find(std::begin(kExtensions), std::end(kExtensions), minutes) == std::end(kExtensions)) return;
    const auto added = std::chrono::minutes(minutes);
    // Reads the clock afresh, since the snapshot may be old: if it was taken 40 seconds ago, its
    // remaining time is 40 seconds too long. A total exactly at the limit is still allowed.
    if (added + m_facts.plan->watch().remaining(m_source->now()) > kMaxRemaining) return;
    act([source = m_source, text = textFor(), added] {
        return source->extend(std::chrono::duration_cast<std::chrono::microseconds>(added), text);
    });
}

// Ends the active trip as cancelled after a yes. The texts are captured when the question is put,
// not when it is answered.
void ArrivalCheckInsController::cancelTrip() {
    if (busy() || !m_facts.plan || !active(m_facts.plan->watch())) return;
    confirmThen(m_texts.arrivalCancelWarning(), [source = m_source, text = textFor()] {
        return source->finish(ArrivalState::cancelled, text);
    });
}

void ArrivalCheckInsController::retryDelivery(const QString& token) {
    if (busy()) return;
    act([source = m_source, token = token.toStdString()] { return source->retry(token); });
}

// The token is copied into the operation because the caller's string may be gone by the time the
// question is answered.
void ArrivalCheckInsController::abandonDelivery(const QString& token) {
    if (busy()) return;
    confirmThen(m_texts.arrivalAbandonWarning(),
                [source = m_source, token = token.toStdString()] { return source->abandon(token); });
}

// Takes a received check-in off the list after a yes. It is not held back by busy(), unlike the
// trip and delivery actions.
void ArrivalCheckInsController::removeReceived(const QString& id) {
    confirmThen(m_texts.arrivalClearWarning(),
                [source = m_source, id = id.toStdString()] { return source->remove(id); });
}

}  // namespace ulvox
