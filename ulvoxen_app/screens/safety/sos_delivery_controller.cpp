/*
 * Holds the SOS batch on the card as a copy of the source's feedback plus the stored messages of
 * its contact jobs, and works out the title, the lines and the counts from them on demand.
 * Attaching happens once and starts the watch; its callbacks then either take a new feedback,
 * start a read or put in a single receipt, and all of them lead to changed(), on which the
 * properties are read again. The gate's generation number ties a read to the moment it began, so a
 * late answer can be told from a current one.
 */
#include "ulvoxen_app/screens/safety/sos_delivery_controller.h"

#include <QCoroTask>
#include <QDateTime>
#include <QPointer>

#include "ulvox_async/async_log.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/fallback_formatting.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/screens/kit/app_graph.h"

namespace ulvox {

namespace {

// Group jobs are left out: a batch for two contacts and one group gives two ids.
std::vector<std::string> contactJobIds(const SosDispatchFeedback& feedback) {
    std::vector<std::string> ids;
    for (const PendingSos& job : feedback.jobs) {
        if (!job.target.isGroup()) ids.push_back(job.id);
    }
    return ids;
}

bool namesJob(const SosDispatchFeedback& feedback, const std::string& uniqueId) {
    for (const PendingSos& job : feedback.jobs) {
        if (job.id == uniqueId) return true;
    }
    return false;
}

}  // namespace

SosDeliveryController::SosDeliveryController(QObject* parent) : QObject(parent) {}

SosDeliveryController::~SosDeliveryController() {
    // Nothing arriving later is applied.
    m_gate.supersede();
    // The watch goes before the members do: m_feedback and m_messages are declared after it and
    // would otherwise be destroyed first, while a callback could still reach them.
    m_watch.reset();
}

void SosDeliveryController::componentComplete() {
    // A source attached by hand before completion stays; the graph is not consulted then.
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) attach(*services);
}

void SosDeliveryController::attach(AppServices& services) {
    if (!services.contains<SosDeliverySource>()) return;
    // The texts are looked up anew at each use, through a reference, so the graph has to outlive
    // this controller's use of them.
    attach(services.read<SosDeliverySource>(), [&services] { return graphTexts(services); });
}

void SosDeliveryController::attach(std::shared_ptr<SosDeliverySource> source, std::function<AppLocalizations()> texts) {
    if (m_attached || !source) return;
    m_attached = true;
    m_source = std::move(source);
    m_texts = std::move(texts);
    // Watching starts before the feedback is first read, so a change between the two steps is not
    // missed.
    m_watch = m_source->watch(*this);
    m_feedback = m_source->feedback();
    refresh();
    Q_EMIT changed();
}

void SosDeliveryController::stateChanged() {
    if (!m_source) return;
    const auto feedback = m_source->feedback();
    // True when a feedback appears, goes, or carries another batch id. The same batch with a new
    // relay count gives false: its messages stay and only the texts are drawn again.
    const bool another = (feedback.has_value() != m_feedback.has_value()) ||
                         (feedback && m_feedback && feedback->batchId != m_feedback->batchId);
    m_feedback = feedback;
    if (another) {
        // Another batch: its own messages only.
        m_messages.clear();
        m_readFailed = false;
        refresh();
    }
    Q_EMIT changed();
}

void SosDeliveryController::refresh() {
    if (!m_source || !m_feedback) return;
    const std::uint64_t generation = m_gate.begin();
    std::vector<std::string> ids = contactJobIds(*m_feedback);
    m_tasks.start(
        [self = QPointer<SosDeliveryController>(this), source = m_source, ids = std::move(ids),
         generation]() mutable -> QCoro::Task<void> {
            std::vector<Message> messages;
            bool failed = false;
            try {
                auto reading = source->messagesByIds(std::move(ids));
                messages = co_await reading;
            } catch (const std::exception& error) {
                qCWarning(lcAsync, "SOS messages unreadable: %s", error.what());
                failed = true;
            }
            // During the wait the controller may have gone, or a newer read or a receipt may have
            // taken over. A failure is dropped in that case just like a result.
            if (!self || !self->m_gate.current(generation)) co_return;
            if (failed) {
                // The messages held so far stay; only the flag tells the lines that the read
                // failed.
                self->m_readFailed = true;
            } else {
                self->m_messages = std::move(messages);
                self->m_readFailed = false;
            }
            Q_EMIT self->changed();
        },
        "SOS delivery refresh");
}

void SosDeliveryController::statusUpdated(const Message& message) {
    if (!m_feedback || !namesJob(*m_feedback, message.uniqueId)) return;
    // A read already under way may have fetched this message before its status changed and would
    // put the old status back.
    m_gate.supersede();
    m_readFailed = false;
    // Removed and appended, so that an id is held once and its receipt is not counted beside an
    // older copy.
    std::erase_if(m_messages, [&](const Message& held) { return held.uniqueId == message.uniqueId; });
    m_messages.push_back(message);
    Q_EMIT changed();
}

SosReceiptCounts SosDeliveryController::counts() const {
    if (!m_feedback || !m_source) return {};
    return sosReceiptCounts(m_messages, *m_feedback, m_source->groups(), m_source->localDeviceId());
}

QString SosDeliveryController::title() const {
    if (!m_feedback || !m_texts) return {};
    const AppLocalizations texts = m_texts();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_feedback->created.time_since_epoch()).count();
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(ms);
    // The skeleton lets the locale choose the clock: five past one in the afternoon may read 1:05
    // PM or 13:05. Without a pattern for the locale, HH:mm gives 13:05.
    const auto written = formatDateSkeleton(LocaleCode::parse(texts.localeName()), u"jm", when);
    return texts.sosSentAt(written ? *written : when.toString(QStringLiteral("HH:mm")));
}

QStringList SosDeliveryController::lines() const {
    if (!m_feedback || !m_texts || !m_source) return {};
    std::optional<std::int64_t> relays;
    if (m_feedback->publicId) relays = m_source->relayCount(*m_feedback->publicId);
    return sosDeliveryLines(*m_feedback, counts(), relays, m_readFailed, m_texts());
}

bool SosDeliveryController::canEnd() const {
    if (!m_feedback || !m_source) return false;
    // The batch is looked up at each call, not kept. A missing batch gives false here and no lines
    // in endLines(), so neither the button nor an end is shown for it.
    const auto batch = m_source->batch(m_feedback->batchId);
    return batch && !batch->closure;
}

QStringList SosDeliveryController::endLines() const {
    if (!m_feedback || !m_source || !m_texts) return {};
    const auto batch = m_source->batch(m_feedback->batchId);
    if (!batch || !batch->closure) return {};
    const AppLocalizations texts = m_texts();
    const SosBatchClosure& closure = *batch->closure;
    QStringList lines;
    lines << texts.authorUpdate();
    lines << (closure.status == AuthorUpdateStatus::falseAlarm ? texts.updateFalseAlarm() : texts.updateResolved());
    if (closure.publicAdmitted && closure.publicId) {
        // An unknown relay count is written as 0 here, whereas lines() passes it on as none.
        lines << texts.areaRelayCount(m_source->relayCount(*closure.publicId).value_or(0));
    }
    return lines;
}

void SosDeliveryController::close() {
    // The held feedback is not touched; the card goes once stateChanged() finds the source's
    // feedback empty.
    if (m_source) m_source->clearFeedback();
}

void SosDeliveryController::end() {
    // Asked again at the press, as the batch may have been closed since the button was drawn.
    if (m_source && m_feedback && canEnd()) m_source->endSos(m_feedback->batchId);
}

}  // namespace ulvox
