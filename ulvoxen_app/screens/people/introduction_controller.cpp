/*
 * Runs the sheet for introducing one contact to another, and builds the request shown for an
 * incoming introduction. showContactIntroduction() pushes the sheet with its controller, waits for
 * the route to close and reports success. The controller stores only the chosen id and reads the
 * choices again from its port whenever it is asked, so a person who drops out of the list stops
 * being selected. send() passes a check along with the introduction, and the result counts only
 * while the sheet and its caller are still current.
 */
#include "ulvoxen_app/screens/people/introduction_controller.h"

#include <algorithm>

#include <QCoroTask>
#include <QPointer>
#include <QUrl>
#include <QVariantMap>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/social/contact_introduction.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/kernel/app_ui.h"

namespace ulvox {

namespace {

// For display only: sorting and lookup work on the plain name and the id.
QString isolatedName(const std::string& name) { return QString::fromStdString(isolatedNickname(name)); }

}  // namespace

bool introductionNoteValid(const QString& note) {
    // Trimmed here just as in send(), so the text that is checked is the text that goes out.
    const QString trimmed = note.trimmed();
    return trimmed.isEmpty() || ContactIntroduction::validNote(trimmed.toStdString());
}

std::vector<PeerProfile> sortedIntroductionChoices(std::vector<PeerProfile> choices) {
    // Stable, so names equal after lowering keep their incoming order: "bob", "Anna", "anna"
    // becomes "Anna", "anna", "bob".
    std::stable_sort(choices.begin(), choices.end(), [](const PeerProfile& a, const PeerProfile& b) {
        return QString::fromStdString(a.name).toLower() < QString::fromStdString(b.name).toLower();
    });
    return choices;
}

IntroductionSheetController::IntroductionSheetController(IntroductionSheetPorts ports, AppLocalizations texts,
                                                         std::string subjectId, std::string subjectName,
                                                         QObject* parent)
    : QObject(parent),
      m_ports(std::move(ports)),
      m_texts(std::move(texts)),
      m_subjectId(std::move(subjectId)),
      m_subjectName(std::move(subjectName)) {}

IntroductionSheetController::~IntroductionSheetController() = default;

QVariantList IntroductionSheetController::choices() const {
    QVariantList rows;
    if (!m_ports.choices) return rows;
    for (const PeerProfile& profile : sortedIntroductionChoices(m_ports.choices())) {
        rows.push_back(QVariantMap{{QStringLiteral("id"), QString::fromStdString(profile.id)},
                                   {QStringLiteral("name"), isolatedName(profile.name)},
                                   {QStringLiteral("selected"), m_selected == profile.id}});
    }
    return rows;
}

std::optional<PeerProfile> IntroductionSheetController::selection() const {
    // Looks the stored id up among the present choices. If that person has gone, the result is
    // empty, confirmText() is blank and canSend() is false; m_selected itself is kept, so the
    // selection returns if the person does.
    if (!m_selected || !m_ports.choices) return std::nullopt;
    for (const PeerProfile& profile : sortedIntroductionChoices(m_ports.choices())) {
        if (profile.id == *m_selected) return profile;
    }
    return std::nullopt;
}

QString IntroductionSheetController::selected() const {
    const auto chosen = selection();
    return chosen ? QString::fromStdString(chosen->id) : QString();
}

bool IntroductionSheetController::empty() const { return !m_ports.choices || m_ports.choices().empty(); }

QString IntroductionSheetController::confirmText() const {
    const auto chosen = selection();
    if (!chosen) return {};
    return m_texts.introductionConfirm(isolatedName(m_subjectName), isolatedName(chosen->name));
}

void IntroductionSheetController::setNote(const QString& note) {
    // An unchanged note emits nothing, which ends the round trip of a two-way binding, and it
    // leaves the unavailable notice standing. A real edit clears that notice.
    if (note == m_note) return;
    m_note = note;
    m_unavailable = false;
    Q_EMIT changed();
}

QString IntroductionSheetController::noteError() const {
    return introductionNoteValid(m_note) ? QString() : m_texts.messageTooLong();
}

bool IntroductionSheetController::canSend() const {
    return selection().has_value() && !m_sending && introductionNoteValid(m_note);
}

QString IntroductionSheetController::sendLabel() const {
    return m_sending ? m_texts.pairingWaiting() : m_texts.introductionSend();
}

QVariantMap IntroductionSheetController::texts() const {
    return {{QStringLiteral("heading"), m_texts.introductionChoose()},
            {QStringLiteral("close"), m_texts.close()},
            {QStringLiteral("unavailable"), m_texts.contactUnavailable()},
            {QStringLiteral("noteLabel"), m_texts.introductionOptionalMessage()}};
}

void IntroductionSheetController::select(const QString& id) {
    // The selection is frozen during a send, so the sheet keeps showing the person the request is
    // about. The id is not checked here; selection() does that on each read.
    if (m_sending) return;
    m_selected = id.toStdString();
    m_unavailable = false;
    Q_EMIT changed();
}

bool IntroductionSheetController::stillCurrent() const {
    // An empty check counts as holding, here and for the route below.
    if (m_ports.current && !m_ports.current()) return false;
    return !m_routeCurrent || m_routeCurrent();
}

void IntroductionSheetController::send() {
    // canSend() must come before the lines below, which use the selection without testing it
    // again.
    if (m_sending || !stillCurrent() || !canSend() || !m_ports.introduce) return;
    const auto chosen = selection();
    const QString trimmed = m_note.trimmed();
    std::optional<std::string> note;
    // A note of blanks only is sent as no note at all, while " hi " goes out as "hi".
    if (!trimmed.isEmpty()) note = trimmed.toStdString();
    // Set before the task starts, so a second press returns at the top of send() and select() is
    // blocked.
    m_sending = true;
    m_unavailable = false;
    Q_EMIT changed();
    const QPointer<IntroductionSheetController> self(this);
    // Holds a QPointer, so it can still be asked after the sheet is destroyed and then answers
    // false.
    std::function<bool()> current = [self] { return self && self->stillCurrent(); };
    auto introduce = m_ports.introduce;
    m_tasks.start(
        [self, introduce, current, subject = m_subjectId, chosenId = chosen->id, note]() -> QCoro::Task<void> {
            bool failed = false;
            try {
                co_await introduce(subject, chosenId, current, note);
            } catch (...) {
                qCWarning(lcAsync, "Introduction failed: %s", describeException(std::current_exception()).c_str());
                failed = true;
            }
            if (!self) co_return;
            const bool live = current();
            // Reset whether or not the sheet is still current, or it would stay locked in its
            // sending state.
            self->m_sending = false;
            // Only a current sheet shows the failure. With live true, a failure sets the notice
            // and keeps the sheet open, and a success emits sent(); with live false neither
            // happens.
            if (live && failed) self->m_unavailable = true;
            Q_EMIT self->changed();
            if (live && !failed) Q_EMIT self->sent();
        },
        "introduction send");
}

QCoro::Task<void> showContactIntroduction(AppUi& ui, AppLocalizations texts, IntroductionSheetPorts ports,
                                          std::string subjectName, std::string subjectId) {
    if (!ports.choices || ports.choices().empty() || !ui.root()) co_return;
    Navigator& navigator = screensRootOf(ui).navigator();
    const QPointer<Navigator> guarded(&navigator);
    // Read before the push, since afterwards the current route would be the sheet itself.
    const auto callerRoute = navigator.currentRoute();
    auto callerCurrent = ports.current;
    // The caller's route must still be there as well.
    ports.current = [guarded, callerRoute, callerCurrent] {
        if (callerCurrent && !callerCurrent()) return false;
        // Asks whether the route is still contained, not whether it is current, because the sheet
        // lies on top of it. With no route at the start, the navigator's existence is enough.
        return guarded && (!callerRoute || guarded->contains(*callerRoute));
    };
    auto controller = std::make_unique<IntroductionSheetController>(ports, texts, subjectId, subjectName);
    const auto pushed = navigator.push(RouteKind::bottomSheet, QUrl(QString::fromLatin1(kIntroductionSheetUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
    if (!pushed) co_return;
    // Possible only after the push, which yields the route id. A sheet covered by another route is
    // no longer current and cannot send.
    controller->setRouteCurrent([guarded, route = pushed->id] { return guarded && guarded->isCurrent(route); });
    // Ends at once when the navigator goes from under the sheet.
    auto closing = navigator.routeClosed(*pushed, controller);
    const QVariant result = co_await closing;
    // A sheet closed without a result gives an invalid QVariant, which converts to false. The
    // check was always set above, so it is called without testing for empty.
    if (result.toBool() && ports.current()) ui.message(std::string(), texts.introductionSent().toStdString());
}

std::shared_ptr<PeerConnectionRequest> introductionRequestFor(const std::string& name,
                                                              std::function<QCoro::Task<void>(bool)> answer,
                                                              std::function<void()> accepted) {
    PeerConnectionRequest::Fields fields;
    fields.name = name;
    PeerConnectionRequest::Actions actions;
    // The captures are copied into the coroutine's own arguments, so they
    // live as long as the answer runs.
    actions.accept = [answer, accepted]() {
        // If answer(true) throws, the exception leaves through the co_await and accepted is not
        // run.
        return [](std::function<QCoro::Task<void>(bool)> send, std::function<void()> then) -> QCoro::Task<void> {
            auto sending = send(true);
            co_await sending;
            if (then) then();
        }(answer, accepted);
    };
    // Refusing needs no coroutine of its own: the task from answer is passed straight on, and
    // accepted plays no part.
    actions.reject = [answer]() { return answer(false); };
    return std::make_shared<PeerConnectionRequest>(std::move(fields), std::move(actions));
}

QString contactConfirmationText(const std::string& name, const AppLocalizations& texts) {
    return texts.waitingForContactConfirmation(isolatedName(name));
}

}  // namespace ulvox
