/*
 * Holds the state behind the sheet that writes a poll and the card that shows one. The form's
 * edits change fields and emit changed; state derives the notice and sendEnabled from those fields
 * anew on each read, so no stored result can go stale. submit hands the finished poll to the host
 * with a check the host can call while it works. The card shows what bind gave it and passes votes
 * on; its counts change only with the next bind. Both classes guard their coroutines with a weak
 * copy of m_alive.
 */
#include "ulvoxen_app/screens/conversation/group_poll_form_model.h"

#include <exception>

#include <QCoroTask>
#include <QTimer>
#include <QVariantMap>

#include "ulvox_protocol/errors.h"

namespace ulvox {

GroupPollFormModel::GroupPollFormModel(QObject* parent)
    : QObject(parent), m_alive(std::make_shared<const int>(0)) {
    // Ids come from a growing counter and are not reused: with ids 0, 1 and 2, removing the middle
    // option leaves 0 and 2, and the next one added gets 3.
    for (int i = 0; i < GroupPollLimits::kStartOptions; ++i) m_options.push_back({m_nextId++, QString()});
}

GroupPollFormModel::~GroupPollFormModel() { m_alive.reset(); }

// The title and the fixed labels are CONSTANT properties, which changed does not refresh, so bind
// has to run before QML first reads them.
void GroupPollFormModel::bind(Host host, AppLocalizations texts) {
    m_host = std::move(host);
    m_texts = std::move(texts);
    Q_EMIT changed();
}

void GroupPollFormModel::setQuestion(const QString& question) {
    const QString kept = groupPollClip(question, GroupPoll::kMaxQuestionClusters);
    if (kept == m_question) return;
    m_question = kept;
    // An edit withdraws the notice of the last failed attempt.
    m_failed = false;
    Q_EMIT changed();
}

QVariantList GroupPollFormModel::optionIds() const {
    QVariantList ids;
    for (const auto& option : m_options) ids.push_back(option.id);
    return ids;
}

void GroupPollFormModel::setMultiple(bool multiple) {
    if (m_multiple == multiple || m_sending) return;
    m_multiple = multiple;
    Q_EMIT changed();
}

QString GroupPollFormModel::optionText(int index) const {
    if (index < 0 || index >= optionCount()) return {};
    return m_options[static_cast<std::size_t>(index)].text;
}

QString GroupPollFormModel::setOptionText(int index, const QString& text) {
    if (index < 0 || index >= optionCount()) return {};
    const QString kept = groupPollClip(text, GroupPoll::kMaxOptionClusters);
    auto& option = m_options[static_cast<std::size_t>(index)];
    if (option.text != kept) {
        option.text = kept;
        m_failed = false;
        Q_EMIT changed();
    }
    // Returned even without a change: one character too many in a full field is cut back to the
    // kept text, no signal follows, and this value alone tells the field so.
    return kept;
}

QString GroupPollFormModel::optionLabel(int index) const {
    return m_texts ? m_texts->groupPollOption(index + 1) : QString();
}

QString GroupPollFormModel::removeLabel(int index) const {
    return m_texts ? m_texts->groupPollRemoveOption(index + 1) : QString();
}

void GroupPollFormModel::addOption() {
    if (!canAdd()) return;
    m_options.push_back({m_nextId++, QString()});
    Q_EMIT changed();
}

void GroupPollFormModel::removeOption(int index) {
    if (!canRemove() || index < 0 || index >= optionCount()) return;
    m_options.erase(m_options.begin() + index);
    m_failed = false;
    Q_EMIT changed();
}

GroupPollFormState GroupPollFormModel::state() const {
    GroupPollFormInputs inputs;
    inputs.question = m_question;
    for (const auto& option : m_options) inputs.options.push_back(option.text);
    inputs.multiple = m_multiple;
    // A missing hook counts as available. Nothing here watches the hook, so a change in its answer
    // shows only after the next changed signal.
    inputs.available = !m_host.available || m_host.available();
    inputs.left = m_left;
    inputs.failed = m_failed;
    inputs.sending = m_sending;
    return groupPollFormState(inputs, m_host.fitness.get());
}

QString GroupPollFormModel::notice() const {
    if (!m_texts) return {};
    switch (state().notice) {
        case GroupPollNotice::unavailable:
            return m_texts->groupPollUnavailable();
        case GroupPollNotice::failed:
            return m_texts->error_database();
        case GroupPollNotice::shorten:
            return m_texts->groupPollShorten();
        case GroupPollNotice::required:
            return m_texts->groupPollRequired();
        case GroupPollNotice::none:
            break;
    }
    return {};
}

QString GroupPollFormModel::sendLabel() const {
    if (!m_texts) return {};
    return m_sending ? m_texts->groupPollSending() : m_texts->expressSend();
}

// Only going from current to not current counts as leaving: of the reports false, true, false, the
// first is ignored and the third sets m_left. A later true does not clear it.
void GroupPollFormModel::setRouteCurrent(bool current) {
    m_routeCurrent = current;
    if (current) {
        m_routeSeen = true;
    } else if (m_routeSeen && !m_left) {
        m_left = true;
    }
    Q_EMIT changed();
}

// Missing resumed and current hooks pass, but m_routeCurrent starts false, so nothing can be sent
// until setRouteCurrent(true) was called.
bool GroupPollFormModel::currentCheck() const {
    return m_alive && !m_left && m_routeCurrent && (!m_host.resumed || m_host.resumed()) &&
           (!m_host.current || m_host.current());
}

void GroupPollFormModel::submit() {
    if (m_sending || !currentCheck() || !state().sendEnabled) return;
    m_tasks.start([this]() { return submitSteps(); }, "poll submit");
}

QCoro::Task<void> GroupPollFormModel::submitSteps() {
    // Computed before m_sending is set, because that flag is itself an input of the state. The
    // local result is what gets posted, even if the question is edited during the wait.
    const GroupPollFormState computed = state();
    if (!computed.poll) co_return;
    m_sending = true;
    m_failed = false;
    Q_EMIT changed();
    const std::weak_ptr<const int> alive = m_alive;
    // The token is tested before currentCheck, which reads members, because the host may call this
    // after the form is gone.
    std::function<bool()> current = [this, alive] { return !alive.expired() && currentCheck(); };
    bool ok = true;
    try {
        if (!m_host.submit) throw StateError("No poll host");
        auto submitting = m_host.submit(computed.question, *computed.poll, current);
        co_await submitting;
    } catch (const std::exception& error) {
        qDebug("A poll was not posted: %s", error.what());
        ok = false;
    }
    if (alive.expired()) co_return;
    // If the poll was posted but the form has ceased to be current, no closing is requested; the
    // form is merely unlocked below.
    if (ok && currentCheck()) {
        m_sending = false;
        Q_EMIT changed();
        Q_EMIT closeRequested();
        co_return;
    }
    // Tests the route and not the whole currentCheck, so a failure while the application is in the
    // background is still recorded.
    if (!ok && !m_left && m_routeCurrent) m_failed = true;
    m_sending = false;
    Q_EMIT changed();
}

GroupPollCardModel::GroupPollCardModel(QObject* parent)
    : QObject(parent), m_alive(std::make_shared<const int>(0)) {}

GroupPollCardModel::~GroupPollCardModel() { m_alive.reset(); }

// m_voting is not among the replaced values: a vote under way keeps the card locked across a new
// bind.
void GroupPollCardModel::bind(QString question, GroupPoll poll, bool closed,
                              std::map<std::string, std::uint64_t> votes, std::string localMember,
                              std::optional<Vote> vote, std::function<void(int)> showVoters, AppLocalizations texts) {
    m_question = std::move(question);
    m_poll = std::move(poll);
    m_closed = closed;
    m_votes = std::move(votes);
    m_localMember = std::move(localMember);
    m_vote = std::move(vote);
    m_showVoters = std::move(showVoters);
    m_texts = std::move(texts);
    Q_EMIT changed();
}

bool GroupPollCardModel::questionRightToLeft() const { return m_question.isRightToLeft(); }

QVariantList GroupPollCardModel::choices() const {
    QVariantList list;
    if (!m_poll) return list;
    const auto counted = groupPollChoices(m_poll->options().size(), m_votes, m_localMember);
    for (std::size_t i = 0; i < counted.size(); ++i) {
        const QString text = QString::fromStdString(m_poll->options()[i]);
        const QString countText = m_texts ? m_texts->groupPollVotes(counted[i].count) : QString();
        list.push_back(QVariantMap{{QStringLiteral("text"), text},
                                   {QStringLiteral("selected"), counted[i].selected},
                                   {QStringLiteral("count"), static_cast<qint64>(counted[i].count)},
                                   {QStringLiteral("countText"), countText},
                                   {QStringLiteral("rightToLeft"), text.isRightToLeft()},
                                   {QStringLiteral("votersLabel"), text + QStringLiteral(", ") + countText}});
    }
    return list;
}

void GroupPollCardModel::vote(int option) {
    if (m_voting || !m_vote || m_closed) return;
    m_voting = true;
    Q_EMIT changed();
    const std::weak_ptr<const int> alive = m_alive;
    // A copy, because bind may replace m_vote while the vote is waiting.
    const Vote vote = *m_vote;
    m_tasks.start(
        [this, alive, vote, option]() -> QCoro::Task<void> {
            std::exception_ptr failure;
            try {
                auto voting = vote(option);
                co_await voting;
            } catch (...) {
                // Held back until m_voting is cleared, so that a failed vote unlocks the card and
                // the exception still leaves the task.
                failure = std::current_exception();
            }
            if (!alive.expired()) {
                m_voting = false;
                Q_EMIT changed();
            }
            if (failure) std::rethrow_exception(failure);
        },
        "poll vote");
}

void GroupPollCardModel::showVoters(int option) {
    if (m_showVoters) m_showVoters(option);
}

}  // namespace ulvox
