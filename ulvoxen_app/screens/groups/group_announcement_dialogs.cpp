/*
 * Publishes and withdraws gathering announcements under a guard that is asked again after each
 * wait for the user or the transport. The dialog controller needs begin() first, which captures
 * the guard; publish() then checks it with the text rules and starts publishSteps(), which reports
 * back through changed() and closeRequested(). withdrawGatheringAnnouncement() needs no
 * controller: it captures its own guard, asks for confirmation and calls the port.
 */
#include "ulvoxen_app/screens/groups/group_announcement_dialogs.h"

#include <exception>
#include <utility>

#include <QCoroTask>
#include <QDebug>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/unicode_text.h"

namespace ulvox {

GroupAnnouncementDialogController::GroupAnnouncementDialogController(std::optional<std::string> replaces,
                                                                     GroupAnnouncementPublishPorts ports,
                                                                     AppLocalizations texts, QObject* parent)
    : QObject(parent), m_replaces(std::move(replaces)), m_ports(std::move(ports)), m_texts(std::move(texts)) {}

GroupAnnouncementDialogController::~GroupAnnouncementDialogController() { m_alive.reset(); }

void GroupAnnouncementDialogController::begin() {
    // Without a capture port the guard is constantly false, so publish() does nothing.
    m_current = m_ports.capture ? m_ports.capture() : GroupAnnouncementPublishPorts::Check([] { return false; });
    Q_EMIT changed();
}

void GroupAnnouncementDialogController::setText(const QString& text) {
    // Returning on equal text avoids a needless changed() when a bound field writes back what it
    // was given. Editing stays possible while publishing, which works on its own copy of the text.
    if (text == m_text) return;
    m_text = text;
    m_failed = false;
    Q_EMIT changed();
}

void GroupAnnouncementDialogController::setLifetime(int seconds) {
    // The lifetime is fixed while a publication runs, unlike the text.
    if (m_busy || seconds == m_lifetime) return;
    if (seconds != kAnnouncementDaySeconds && seconds != kAnnouncementWeekSeconds) return;
    m_lifetime = seconds;
    Q_EMIT changed();
}

std::string GroupAnnouncementDialogController::trimmedText() const {
    const QByteArray utf8 = m_text.toUtf8();
    // The size is counted in UTF-8 bytes, not characters: 1024 times "é" gives 2048 bytes and
    // fits, 1025 times gives 2050 and is too long. Surrounding white space does not count.
    return std::string(trimWhiteSpace(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size()))));
}

bool GroupAnnouncementDialogController::tooLong() const { return trimmedText().size() > kAnnouncementMaxBytes; }

bool GroupAnnouncementDialogController::canPublish() const {
    if (m_busy) return false;
    const std::string trimmed = trimmedText();
    // Empty text blocks publishing without being an error: tooLong() is false for it, so no length
    // message appears.
    return !trimmed.empty() && trimmed.size() <= kAnnouncementMaxBytes;
}

QString GroupAnnouncementDialogController::publishLabel() const {
    return m_replaces ? m_texts.gatheringReplace() : m_texts.gatheringPublish();
}

QVariantMap GroupAnnouncementDialogController::texts() const {
    return {{QStringLiteral("title"), m_texts.gatheringPublish()},
            {QStringLiteral("hint"), m_texts.gatheringAnnouncementHint()},
            {QStringLiteral("field"), m_texts.gatheringAnnouncement()},
            {QStringLiteral("day"), m_texts.gatheringDay()},
            {QStringLiteral("week"), m_texts.gatheringWeek()},
            {QStringLiteral("cancel"), m_texts.cancel()}};
}

void GroupAnnouncementDialogController::publish() {
    // m_current is tested before it is called because an empty std::function throws; it is empty
    // until begin() has run.
    if (!m_current || !m_current() || !canPublish() || !m_ports.publish) return;
    m_busy = true;
    m_failed = false;
    Q_EMIT changed();
    const std::string text = trimmedText();
    // Converts without loss: a day of 86400 seconds becomes 86400000 milliseconds.
    const std::chrono::milliseconds lifetime = std::chrono::seconds(m_lifetime);
    m_tasks.start([this, text, lifetime] { return publishSteps(text, lifetime); }, "Gathering announcement publish");
}

QCoro::Task<void> GroupAnnouncementDialogController::publishSteps(std::string text,
                                                                 std::chrono::milliseconds lifetime) {
    const std::weak_ptr<const int> alive = m_alive;
    // A copy in the coroutine frame, so the guard passed to the port does not depend on the
    // controller's member.
    const GroupAnnouncementPublishPorts::Check current = m_current;
    bool published = false;
    try {
        auto publishing = m_ports.publish(std::move(text), current, lifetime, m_replaces);
        co_await publishing;
        published = true;
    } catch (...) {
        // When the dialog is gone, the failure has nobody to be shown to and the members must not
        // be touched.
        if (alive.expired()) co_return;
        qWarning() << "Publishing a gathering announcement failed:"
                   << describeException(std::current_exception()).c_str();
        m_failed = true;
    }
    if (alive.expired()) co_return;
    m_busy = false;
    Q_EMIT changed();
    // The dialog closes only after success and while its guard still holds. After a failure it
    // stays open with the text, ready for another attempt.
    if (published && current()) {
        if (m_ports.selectionFeedback) m_ports.selectionFeedback();
        Q_EMIT closeRequested();
    }
}

QCoro::Task<void> withdrawGatheringAnnouncement(GroupAnnouncementWithdrawPorts ports, std::string reference,
                                                AppLocalizations texts) {
    const GroupAnnouncementWithdrawPorts::Check current =
        ports.capture ? ports.capture() : GroupAnnouncementWithdrawPorts::Check([] { return false; });
    // The ports are checked before the question, so the user is not asked to confirm something
    // that cannot be carried out.
    if (!current() || !ports.confirm || !ports.withdraw) co_return;
    auto asking = ports.confirm(texts.gatheringUnpin(), texts.gatheringUnpinHint());
    const bool confirmed = co_await asking;
    // Asked again because the conversation may have been left while the confirmation was open.
    if (!confirmed || !current()) co_return;
    try {
        auto withdrawing = ports.withdraw(std::move(reference), current);
        co_await withdrawing;
        if (ports.selectionFeedback) ports.selectionFeedback();
    } catch (...) {
        qWarning() << "Unpinning a gathering announcement failed:"
                   << describeException(std::current_exception()).c_str();
        // The failure is logged in either case, but shown only while the guard holds, so no error
        // appears over another screen.
        if (current() && ports.showError) ports.showError();
    }
}

}  // namespace ulvox
