/*
 * Runs the state behind a QR sheet: opening an offer, showing its code and waiting people,
 * answering them and closing it. open() starts openSteps(), which asks the ports for an offer and
 * keeps it in m_offer. refresh() then copies the code and arrivals out of that offer and emits
 * changed(), so the properties read cached values until the next refresh. close() is final: it
 * sets m_closed, and later calls to open() return at once. Both coroutines watch m_alive through a
 * weak pointer, because the controller can be destroyed while they wait.
 */
#include "ulvoxen_app/screens/groups/gathering_qr_controller.h"

#include <exception>
#include <utility>

#include <QCoroTask>
#include <QDebug>

#include "ulvox_async/async_log.h"
#include "ulvox_async/async_errors.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {

GatheringQrController::GatheringQrController(std::string group, GatheringQrPorts ports, AppLocalizations texts,
                                             QObject* parent)
    : QObject(parent), m_group(std::move(group)), m_ports(std::move(ports)), m_texts(std::move(texts)) {}

GatheringQrController::~GatheringQrController() {
    // Expires m_alive first, so a check still held by a running opening turns false before the
    // offer is closed.
    m_alive.reset();
    (void)close();
}

QVariantList GatheringQrController::arrivalRows() const {
    QVariantList rows;
    for (const GatheringArrivalEntry& arrival : m_arrivals) {
        // Only the id identifies the row for QML; answer() uses it to find the entry with its
        // accept and decline functions.
        rows.push_back(QVariantMap{{QStringLiteral("id"), QString::fromStdString(arrival.id)},
                                   {QStringLiteral("name"), QString::fromStdString(arrival.nickname)},
                                   {QStringLiteral("delegated"), arrival.delegated}});
    }
    return rows;
}

QString GatheringQrController::arrivalsTitle() const {
    return m_arrivals.empty() ? QString() : m_texts.gatheringArrivals(static_cast<int>(m_arrivals.size()));
}

QVariantMap GatheringQrController::texts() const {
    return {{QStringLiteral("title"), m_texts.gatheringCode()},
            {QStringLiteral("qrDescription"), m_texts.appInviteQrDescription()},
            {QStringLiteral("hint"), m_texts.gatheringCodeHint()},
            {QStringLiteral("approve"), m_texts.gatheringApproveArrivals()},
            {QStringLiteral("pending"), m_texts.gatheringJoinPending()},
            {QStringLiteral("ignore"), m_texts.ignoreConversation()},
            {QStringLiteral("accept"), m_texts.accept()},
            {QStringLiteral("reset"), m_texts.gatheringResetCode()}};
}

void GatheringQrController::refresh() {
    // Clearing first means that with no offer, or one without a current code, the sheet shows
    // neither an old code nor old arrivals.
    m_qrText.clear();
    m_arrivals.clear();
    if (m_offer) {
        if (const std::optional<std::string> text = m_offer->qr ? m_offer->qr() : std::nullopt) {
            m_qrText = QString::fromStdString(*text);
        }
        if (m_offer->arrivals) m_arrivals = m_offer->arrivals();
    }
    Q_EMIT changed();
}

SharedResult<void> GatheringQrController::close() {
    m_closed = true;
    // Taking the offer out of the member makes a repeated close harmless: the destructor's call
    // after an earlier close() finds nothing and completes at once.
    const std::shared_ptr<GatheringQrOffer> offer = std::move(m_offer);
    m_offer.reset();
    if (!offer || !offer->close) return SharedResult<void>::completed();
    try {
        // The catch below covers only a throw from the call itself; a failure carried by the
        // returned result is left to the caller.
        return offer->close();
    } catch (...) {
        qWarning() << "Closing a gathering offer failed:" << describeException(std::current_exception()).c_str();
        return SharedResult<void>::completed();
    }
}

void GatheringQrController::open(bool approve) {
    // One opening runs at a time. A reset or approval change made while another is under way is
    // dropped, not queued.
    if (m_busy || m_closed) return;
    m_busy = true;
    m_failed = false;
    Q_EMIT changed();
    m_tasks.start([this, approve] { return openSteps(approve); }, "Gathering offer");
}

QCoro::Task<void> GatheringQrController::openSteps(bool approve) {
    const std::weak_ptr<const int> alive = m_alive;
    const GatheringQrPorts::Check captured =
        m_ports.capture ? m_ports.capture() : GatheringQrPorts::Check([] { return true; });
    // The order matters: alive is tested before m_closed, so the check never reads a member of a
    // destroyed controller, even when the transport calls it late.
    const GatheringQrPorts::Check current = [this, alive, captured] {
        return !alive.expired() && !m_closed && captured();
    };
    bool failed = false;
    try {
        // Thrown inside the try so that a missing port ends like any failed opening, with m_failed
        // set and m_busy cleared.
        if (!m_ports.open) throw StateError("Groups unavailable");
        // The opening runs on when the sheet goes, and a late offer is
        // closed by the check it carries: the transport asks it before it
        // hands the offer over.
        auto opening = withCancellation(m_tasks.token(), m_ports.open(m_group, approve, current));
        std::shared_ptr<GatheringQrOffer> offer = co_await opening;
        if (!current()) {
            // Too late for this sheet: the code must not stay valid.
            if (offer && offer->close) {
                const SharedResult<void> closing = offer->close();
                co_await closing.wait(m_tasks.token());
            }
        } else {
            m_offer = std::move(offer);
            // Taken over only with the new offer. If switching approval from true to false fails,
            // m_approve stays true and the next reset() opens with true.
            m_approve = approve;
            if (m_ports.selectionClick) m_ports.selectionClick();
        }
    } catch (const OperationCancelled&) {
        co_return;
    } catch (...) {
        failed = true;
        qWarning() << "Opening a gathering offer failed:" << describeException(std::current_exception()).c_str();
    }
    // Members may be touched only past this point, since the awaits above can outlast the
    // controller.
    if (alive.expired()) co_return;
    if (failed) m_failed = true;
    m_busy = false;
    refresh();
}

void GatheringQrController::answer(const QString& arrivalId, bool accept) {
    const std::string id = arrivalId.toStdString();
    // Searches the list of the last refresh(); an id no longer in it is ignored without a message.
    for (const GatheringArrivalEntry& arrival : m_arrivals) {
        if (arrival.id != id) continue;
        // One that waits for the owner's delegation is only ignored here.
        if (accept && arrival.delegated) return;
        // The entry is captured by value because a refresh() during the answer replaces
        // m_arrivals.
        m_tasks.start([this, arrival, accept] { return answerSteps(arrival, accept); }, "Gathering arrival");
        return;
    }
}

QCoro::Task<void> GatheringQrController::answerSteps(GatheringArrivalEntry arrival, bool accept) {
    const std::weak_ptr<const int> alive = m_alive;
    bool failed = false;
    try {
        if (accept) {
            if (!arrival.accept) throw StateError("Gathering exchange ended");
            const SharedResult<void> accepting = arrival.accept();
            co_await accepting.wait(m_tasks.token());
            if (!alive.expired() && m_ports.selectionClick) m_ports.selectionClick();
        } else {
            if (!arrival.decline) throw StateError("Gathering exchange ended");
            const SharedResult<void> declining = arrival.decline();
            co_await declining.wait(m_tasks.token());
        }
    } catch (const OperationCancelled&) {
        co_return;
    } catch (...) {
        failed = true;
        qWarning() << "Answering a gathering arrival failed:" << describeException(std::current_exception()).c_str();
    }
    // Success changes nothing here: the row stays until a later refresh() reads the offer's
    // arrivals again. A failure stays shown until the next open() clears it.
    if (alive.expired() || !failed) co_return;
    m_failed = true;
    Q_EMIT changed();
}

}  // namespace ulvox
