/*
 * Leads the author of a public post from picking a kind of update to publishing it.
 * runPublicPostUpdate drives the rest: it settles a status, through the choice dialog on an alert
 * or mutual-aid post and directly on others, then takes the text from the clarification dialog or
 * the label of a confirmed end, and hands both to the host. The dialogs answer with short strings
 * that the flow compares literally. The free functions hold the limits and labels that the flow
 * and the controllers share.
 */
#include "ulvoxen_app/screens/safety/author_update_flow.h"

#include <QCoroTask>
#include <QDebug>
#include <QUrl>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/kit/alert_dialog.h"
#include "ulvoxen_app/screens/safety/sos_dialog_flow.h"

namespace ulvox {

std::size_t authorUpdateLimit(const AreaPost& post) { return post.alert || post.aid ? 2 : 3; }

bool mayClarify(const AreaPost& post) { return post.updates().size() < authorUpdateLimit(post); }

QString authorUpdateStatus(const AppLocalizations& texts, AuthorUpdateStatus status) {
    switch (status) {
        case AuthorUpdateStatus::info:
            return texts.updateAddInfo();
        case AuthorUpdateStatus::resolved:
            return texts.updateResolved();
        case AuthorUpdateStatus::falseAlarm:
            // Leaves the switch for the final return, which also serves a value outside the
            // enumerators, so every path returns a label.
            break;
    }
    return texts.updateFalseAlarm();
}

// Mutual aid is tested first and ignores the status. authorUpdateChoices labels its resolved row
// by the same cases; change both together, or the confirmation will show a different label from
// the row that was chosen.
QString authorUpdateEndLabel(const AreaPost& post, AuthorUpdateStatus status, const AppLocalizations& texts) {
    if (post.aid) return post.aid->type == AidType::need ? texts.aidSatisfied() : texts.aidUnavailable();
    if (post.sos && status == AuthorUpdateStatus::resolved) return texts.sosEndAction();
    return authorUpdateStatus(texts, status);
}

// Row positions vary with the post. An alert with one update gets info, resolved and falseAlarm at
// 0, 1 and 2; with two updates the limit is reached, info drops out and resolved moves to 0. The
// ends stay on offer past the limit, as only info is held to it.
std::vector<AuthorUpdateChoice> authorUpdateChoices(const AreaPost& post, const AppLocalizations& texts) {
    std::vector<AuthorUpdateChoice> choices;
    if (mayClarify(post)) choices.push_back({AuthorUpdateStatus::info, texts.updateAddInfo(), QStringLiteral("edit")});
    QString resolved = texts.updateResolved();
    if (post.aid) {
        resolved = post.aid->type == AidType::need ? texts.aidSatisfied() : texts.aidUnavailable();
    } else if (post.sos) {
        resolved = texts.sosEndAction();
    }
    choices.push_back({AuthorUpdateStatus::resolved, resolved, QStringLiteral("check")});
    if (!post.aid) {
        choices.push_back({AuthorUpdateStatus::falseAlarm, texts.updateFalseAlarm(), QStringLiteral("replay")});
    }
    return choices;
}

Clarification clarificationOf(const QString& typed, const AppLocalizations& texts) {
    Clarification made;
    const QString trimmed = typed.trimmed();
    made.blank = trimmed.isEmpty();
    made.candidate = texts.updateFallback(trimmed);
    // The limit counts the UTF-8 bytes of the whole candidate, prefix included, not characters.
    // With the 8-byte prefix "Update: ", 2,040 bytes remain: 2,040 ASCII letters fit, but only
    // 1,020 letters of 2 bytes each.
    made.valid = !made.blank && static_cast<std::size_t>(made.candidate.toUtf8().size()) <= kClarificationMaxBytes;
    return made;
}

UpdateChoiceController::UpdateChoiceController(std::vector<AuthorUpdateChoice> choices, AppLocalizations texts)
    : m_choices(std::move(choices)), m_texts(std::move(texts)) {}

QVariantList UpdateChoiceController::rows() const {
    QVariantList rows;
    for (std::size_t at = 0; at < m_choices.size(); ++at) {
        rows << QVariantMap{{QStringLiteral("index"), static_cast<int>(at)},
                            {QStringLiteral("label"), m_choices[at].label},
                            {QStringLiteral("icon"), m_choices[at].icon}};
    }
    return rows;
}

std::optional<AuthorUpdateStatus> UpdateChoiceController::statusAt(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= m_choices.size()) return std::nullopt;
    return m_choices[static_cast<std::size_t>(index)].status;
}

// An index outside the list gives an empty string, which matches none of the names
// runPublicPostUpdate compares, so the flow then ends without an update. The spellings here and
// there must stay the same.
QString UpdateChoiceController::statusName(int index) const {
    const auto status = statusAt(index);
    if (!status) return {};
    switch (*status) {
        case AuthorUpdateStatus::info:
            return QStringLiteral("info");
        case AuthorUpdateStatus::resolved:
            return QStringLiteral("resolved");
        case AuthorUpdateStatus::falseAlarm:
            break;
    }
    return QStringLiteral("falseAlarm");
}

// m_texts must stay declared before m_clarification: members are initialised in declaration order,
// and this first check already reads the texts. The empty start is blank, so Send begins disabled.
UpdateClarificationController::UpdateClarificationController(AppLocalizations texts)
    : m_texts(std::move(texts)), m_clarification(clarificationOf(QString(), m_texts)) {}

void UpdateClarificationController::setText(const QString& text) {
    // Equal text emits nothing, so a QML binding that writes the same value back does not set off
    // another round of changed().
    if (text == m_text) return;
    m_text = text;
    m_clarification = clarificationOf(m_text, m_texts);
    Q_EMIT changed();
}

QString UpdateClarificationController::error() const {
    // Blank text blocks Send without an error. Once the text is not blank, the byte limit is the
    // only check left to fail, so the message can speak of length alone.
    return !m_clarification.blank && !m_clarification.valid ? m_texts.areaTooLong() : QString();
}

QVariantMap UpdateClarificationController::texts() const {
    return {{QStringLiteral("title"), m_texts.updateAddInfo()},
            {QStringLiteral("label"), m_texts.updateInfoLabel()},
            {QStringLiteral("cancel"), m_texts.cancel()},
            {QStringLiteral("send"), m_texts.expressSend()}};
}

namespace {

// texts is a reference held across the wait, so the caller must keep it alive until this task
// ends; runPublicPostUpdate does so by awaiting it. Any answer other than "yes" counts as a
// refusal.
QCoro::Task<bool> confirmEnd(AppUi& ui, const AppLocalizations& texts, QString label) {
    std::vector<AlertAction> actions{{QStringLiteral("no"), texts.cancel(), QStringLiteral("text")},
                                     {QStringLiteral("yes"), texts.confirm(), QStringLiteral("filled")}};
    auto asking = showAlertDialogBox(ui, std::move(label), texts.updateConfirmMessage(), std::move(actions));
    const auto answer = co_await asking;
    co_return answer == QStringLiteral("yes");
}

}  // namespace

// texts, post and shown are taken by value and live in the coroutine's frame through all the
// waits, while host and ui are references and must outlive the flow. An empty shown function
// counts as still shown.
QCoro::Task<void> runPublicPostUpdate(PublicPostUpdateHost& host, AppUi& ui, AppLocalizations texts, AreaPost post,
                                      std::function<bool()> shown) {
    const auto stillShown = [&shown] { return !shown || shown(); };
    const bool clarify = mayClarify(post);
    std::optional<AuthorUpdateStatus> status;
    if (post.alert || post.aid) {
        auto choice = std::make_unique<UpdateChoiceController>(authorUpdateChoices(post, texts), texts);
        auto chosen = std::make_shared<std::optional<AuthorUpdateStatus>>();
        auto showing = showControlledDialog(ui, QUrl(QString::fromLatin1(kUpdateChoiceDialogUrl)), std::move(choice),
                                            {});
        const std::optional<QVariant> answer = co_await showing;
        if (answer && answer->isValid()) {
            // The dialog closes with the chosen row's status name.
            const QString name = answer->toString();
            if (name == QStringLiteral("info")) status = AuthorUpdateStatus::info;
            if (name == QStringLiteral("resolved")) status = AuthorUpdateStatus::resolved;
            if (name == QStringLiteral("falseAlarm")) status = AuthorUpdateStatus::falseAlarm;
        }
        if (status == AuthorUpdateStatus::info && !clarify) status.reset();
    } else if (clarify) {
        status = AuthorUpdateStatus::info;
    }
    // No status means a dialog closed without a known name, or a plain post at its limit: with 3
    // updates attached, such a post ends here without any dialog.
    if (!status || !stillShown()) co_return;

    if (*status != AuthorUpdateStatus::info) {
        // The batch's end asks for its own confirmation, so confirmEnd and publishAreaUpdate are
        // both skipped. A clarification never comes this way, even on a post that belongs to a
        // batch.
        if (const auto batch = host.sosBatchFor(post.id)) {
            auto ending = host.endSos(*batch, *status);
            co_await ending;
            co_return;
        }
    }
    std::string text;
    if (*status == AuthorUpdateStatus::info) {
        auto field = std::make_unique<UpdateClarificationController>(texts);
        // The controller is moved into the dialog, so the callback copies the candidate out into
        // this shared slot. Only a valid candidate is copied; "send" with the slot still empty
        // ends the flow unpublished.
        auto typed = std::make_shared<std::optional<QString>>();
        auto showing = showControlledDialog(ui, QUrl(QString::fromLatin1(kUpdateClarificationDialogUrl)),
                                            std::move(field), [typed](QObject& controller) {
                                                const auto& done = static_cast<UpdateClarificationController&>(controller);
                                                if (done.canSend()) *typed = done.clarification().candidate;
                                            });
        const std::optional<QVariant> answer = co_await showing;
        if (!answer || answer->toString() != QStringLiteral("send") || !*typed) co_return;
        text = (*typed)->toStdString();
    } else {
        const QString label = authorUpdateEndLabel(post, *status, texts);
        auto confirming = confirmEnd(ui, texts, label);
        if (!co_await confirming) co_return;
        // The label itself becomes the published text, under the same prefix as a clarification:
        // "Need met" goes out as "Update: Need met".
        text = texts.updateFallback(label).toStdString();
    }
    // The last point where a vanished screen stops the update. Once publishing starts, closing the
    // screen only loses the message.
    if (!stillShown()) co_return;
    QString message;
    try {
        auto publishing = host.publishAreaUpdate(post.id, std::move(text), *status);
        co_await publishing;
        message = texts.updateQueued();
    } catch (const StateError& error) {
        // The string_view makes this compare characters rather than pointers. The match is exact,
        // so any other wording of the error falls to the general message.
        message = std::string_view(error.what()) == "Public rate limit" ? texts.areaWait() : texts.updateUnavailable();
    } catch (const std::exception& error) {
        qWarning() << "Public update failed:" << error.what();
        message = texts.updateUnavailable();
    }
    if (stillShown()) ui.message(std::string(), message.toStdString());
}

}  // namespace ulvox
