/*
 * Holds the invitation text and runs two kinds of work on it, joining and reading a code from a
 * picture. Both share one busy flag, so neither starts while the other runs, and both clear the
 * notices at the start. Each hands a coroutine to the task owner, which keeps its attempt or scan
 * in a member while it runs, so that the destructor can end it. On cancellation the coroutines
 * return at once and leave the clean-up to the destructor; otherwise they end their work, set the
 * notice and release the inputs.
 */
#include "ulvoxen_app/screens/groups/gathering_join_controller.h"

#include <exception>
#include <utility>

#include <QCoreApplication>
#include <QCoroTask>
#include <QDebug>

#include "ulvox_async/async_log.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/async_errors.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/utils/qr/portable_qr.h"

namespace ulvox {

// A scale of 2.0 gives exactly 40, which is not above the bound, so the result is 0; 2.1 gives 42
// and so 72.
int gatheringFormBarHeight(double textScale) { return 20.0 * textScale > 40.0 ? 72 : 0; }

GatheringJoinController::GatheringJoinController(std::optional<std::string> group, GatheringJoinPorts ports,
                                                 AppLocalizations texts, QObject* parent)
    : QObject(parent), m_group(std::move(group)), m_ports(std::move(ports)), m_texts(std::move(texts)) {}

GatheringJoinController::~GatheringJoinController() {
    // Goes first, so that a coroutine resumed from here on finds its marker expired and leaves the
    // members alone.
    m_alive.reset();
    if (m_participation && m_participation->close) {
        // Its exchange ends on its own; what the close reports is only
        // worth a line in the log.
        try {
            auto closing = m_participation->close();
            (void)closing;
        } catch (...) {
            qWarning() << "Leaving a gathering join failed:" << describeException(std::current_exception()).c_str();
        }
    }
    // The scan's worker holds its own copy of the picture; it is told to stop.
    if (m_scan) (void)m_scan->cancel();
}

QString GatheringJoinController::notice() const {
    if (m_invalid) return m_texts.appInviteInvalid();
    if (m_retryNear) return m_texts.gatheringRetryNear();
    return {};
}

// Parses the field anew on each call, without its outer white space. Only a FormatError counts as
// no code; other exceptions reach the caller. With a fixed group, a well-formed code of another
// group also gives none.
std::optional<GatheringQr> GatheringJoinController::code() const {
    try {
        GatheringQr parsed = GatheringQr::parse(m_input.trimmed().toStdString());
        if (m_group && parsed.group() != *m_group) return std::nullopt;
        return parsed;
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

bool GatheringJoinController::joinEnabled() const {
    if (m_busy) return false;
    const std::optional<GatheringQr> parsed = code();
    return parsed && !(parsed->open() && restricted());
}

QVariantMap GatheringJoinController::texts() const {
    return {{QStringLiteral("title"), m_texts.gatheringJoin()},
            {QStringLiteral("hint"), m_texts.appInviteReadHint(m_texts.groupJoin())},
            {QStringLiteral("protectedJoin"), m_texts.gatheringProtectedJoin()},
            {QStringLiteral("label"), m_texts.appInviteLabel()},
            {QStringLiteral("camera"), m_texts.cameraAction()},
            {QStringLiteral("gallery"), m_texts.galleryAction()},
            {QStringLiteral("pending"), m_texts.gatheringJoinPending()},
            {QStringLiteral("join"), m_texts.groupJoin()},
            {QStringLiteral("back"), QCoreApplication::translate("QPlatformTheme", "Back")}};
}

void GatheringJoinController::setInput(const QString& text) {
    if (m_busy) return;
    m_input = text;
    m_invalid = false;
    m_retryNear = false;
    Q_EMIT changed();
}

void GatheringJoinController::join() {
    if (m_busy) return;
    std::optional<GatheringQr> parsed = code();
    // Repeats the test behind joinEnabled, because the restriction is read live and may have
    // changed since the button was drawn.
    if (!parsed || (parsed->open() && restricted())) return;
    m_busy = true;
    m_invalid = false;
    m_retryNear = false;
    Q_EMIT changed();
    m_tasks.start([this, parsed = std::move(*parsed)] { return joinSteps(parsed); }, "Gathering join");
}

QCoro::Task<void> GatheringJoinController::joinSteps(GatheringQr code) {
    const std::weak_ptr<const int> alive = m_alive;
    const GatheringJoinPorts::Check current =
        m_ports.capture ? m_ports.capture(true) : GatheringJoinPorts::Check([] { return true; });
    std::shared_ptr<GatheringJoinAttempt> attempt;
    bool failed = false;
    try {
        if (!m_ports.join) throw StateError("Groups unavailable");
        attempt = std::make_shared<GatheringJoinAttempt>(m_ports.join(std::move(code), current));
        // Stored before the wait, so the destructor can close it if the screen goes, and pending
        // is already true when the signal is sent.
        m_participation = attempt;
        Q_EMIT changed();
        auto joining = withCancellation(m_tasks.token(), attempt->joined());
        const std::string group = co_await joining;
        // If the check no longer holds, the join counts as neither finished nor failed: no group
        // is handed over, the participation is closed below and the inputs return without a
        // notice.
        if (current()) {
            if (m_ports.selectionClick) m_ports.selectionClick();
            if (m_ports.finish) m_ports.finish(group);
        }
    } catch (const OperationCancelled&) {
        // The screen goes: it closes the participation itself.
        co_return;
    } catch (...) {
        failed = true;
        qWarning() << "Joining a gathering failed:" << describeException(std::current_exception()).c_str();
    }
    // finish closes the screen, so the controller may be gone here; its destructor has then closed
    // the participation.
    if (alive.expired()) co_return;
    if (attempt && attempt->close) {
        try {
            const SharedResult<void> closing = attempt->close();
            co_await closing.wait(m_tasks.token());
        } catch (const OperationCancelled&) {
            co_return;
        } catch (...) {
            // A close that fails raises the retry notice even after a join that succeeded.
            failed = true;
            qWarning() << "Leaving a gathering join failed:" << describeException(std::current_exception()).c_str();
        }
    }
    if (alive.expired()) co_return;
    if (m_participation == attempt) m_participation.reset();
    if (failed) m_retryNear = true;
    m_busy = false;
    Q_EMIT changed();
}

void GatheringJoinController::pick(GatheringPictureSource source) {
    if (m_busy) return;
    if (source == GatheringPictureSource::camera ? !readsCamera() : !readsGallery()) return;
    m_busy = true;
    m_invalid = false;
    m_retryNear = false;
    Q_EMIT changed();
    m_tasks.start([this, source] { return pickSteps(source); }, "Gathering picture");
}

QCoro::Task<void> GatheringJoinController::pickSteps(GatheringPictureSource source) {
    const std::weak_ptr<const int> alive = m_alive;
    // The false leaves the visible-content guard out, so content hidden while a picture is being
    // chosen does not make the result void.
    const GatheringJoinPorts::Check current =
        m_ports.capture ? m_ports.capture(false) : GatheringJoinPorts::Check([] { return true; });
    std::shared_ptr<QrDecodeJob> scan;
    bool invalid = false;
    std::optional<QString> text;
    try {
        auto picking = withCancellation(m_tasks.token(), m_ports.pick(source));
        const std::optional<QString> path = co_await picking;
        // No path means the choice was cancelled: neither text nor invalid gets set, so the field
        // keeps its text and no notice appears.
        if (path && current()) {
            scan = m_ports.scan(*path);
            m_scan = scan;
            const SharedResult<std::optional<std::string>> reading = scan->result();
            const std::optional<std::string> decoded = co_await reading.wait(m_tasks.token());
            if (current()) {
                if (decoded) {
                    text = QString::fromStdString(*decoded);
                } else {
                    invalid = true;
                }
            }
        }
    } catch (const OperationCancelled&) {
        // The screen goes: it cancels the scan itself.
        co_return;
    } catch (...) {
        invalid = true;
        qWarning() << "Reading a gathering code from a picture failed:"
                   << describeException(std::current_exception()).c_str();
    }
    if (scan) {
        try {
            // The scan is ended after a good reading as well as a failed one; an error here is
            // logged and does not change the outcome.
            auto cancelling = withCancellation(m_tasks.token(), scan->cancel());
            co_await cancelling;
        } catch (const OperationCancelled&) {
            co_return;
        } catch (...) {
            qWarning() << "Ending a picture scan failed:" << describeException(std::current_exception()).c_str();
        }
    }
    if (alive.expired()) co_return;
    if (m_scan == scan) m_scan.reset();
    if (text) {
        m_input = *text;
        // The decoded text goes into the field before it is judged, since code() reads the field.
        // A picture holding some other QR text therefore stays visible there, with the invalid
        // notice shown and joining disabled.
        invalid = !code().has_value();
    }
    m_invalid = invalid;
    m_busy = false;
    Q_EMIT changed();
}

}  // namespace ulvox
