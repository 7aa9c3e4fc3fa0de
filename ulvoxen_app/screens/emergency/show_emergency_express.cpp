// The quick-message flow over the registry: the transport's contacts and
// groups, the message service, the recipient dialog and the express picker.
#include <algorithm>
#include <exception>

#include <QCoroTask>
#include <QDebug>
#include <QUrl>
#include <QVariantList>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_transport/groups/group_posting.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/messaging/repository/local_profile_source.h"
#include "ulvoxen_app/screens/conversation/express_picker.h"
#include "ulvoxen_app/screens/emergency/emergency_express.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/feature/transport_group_entries.h"
#include "ulvoxen_app/transport_service/ports/private_messaging_ports.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {

namespace {

// Adapts the registry's services to what runEmergencyExpress needs. The interface and the
// transport are held weakly and locked again in each method that uses them, because the flow
// suspends in dialogs and either may go meanwhile. A method that finds one gone answers as if
// there were nothing (an empty list, false, nullopt), except the group send, which throws.
class GraphExpressPort final : public EmergencyExpressPort {
public:
    // A service missing here leaves its weak pointer empty for the port's whole life, so one
    // registered later is not picked up. The login controller, the message service and the local
    // profile are instead looked up at each call.
    explicit GraphExpressPort(AppServices& services) : m_services(services), m_texts(graphTexts(services)) {
        if (services.contains<AppUi>()) m_ui = services.read<AppUi>();
        if (services.contains<transport::TransportService>()) m_transport = services.read<transport::TransportService>();
    }

    bool canCommunicate() const override {
        return m_services.contains<LoginController>() && m_services.read<LoginController>()->canCommunicate();
    }
    std::vector<ExpressContactView> contacts() const override {
        std::vector<ExpressContactView> views;
        const auto transport = m_transport.lock();
        if (!transport) return views;
        // The consent flag is a snapshot taken while the list is built; hasConversationConsent
        // reads it afresh for one contact.
        for (const auto& profile : transport->contactBook().knownContacts()) {
            views.push_back({profile.id, profile.name, transport->contactBook().hasConversationConsent(profile.id)});
        }
        return views;
    }
    std::vector<ExpressGroupView> groups() const override {
        std::vector<ExpressGroupView> views;
        const auto transport = m_transport.lock();
        if (!transport) return views;
        const auto& state = transport->groupState();
        // Read once before the loop, so every group in this list is judged against the same local
        // member id.
        const std::string local = transport->groupEntries().localGroupMemberId();
        for (const auto& group : state.groups()) {
            // The list may hold null entries; they are skipped before anything is read from them.
            if (!group) continue;
            ExpressGroupView view;
            view.id = group->id();
            view.name = group->name();
            view.epoch = group->epoch();
            // The engine is touched only after hasEngine() has said yes. Without an engine every
            // group is reported as not known, even though it is still listed.
            view.known = state.hasEngine() && state.engine().committedGroups().contains(group->id());
            view.permitted = transport->groupEntries().groupPermitted(group->id());
            view.accepted = group->accepted;
            view.declined = group->declined;
            // With joined = {a, b} and the local id a, both joinedByLocal and otherJoined come out
            // true; with joined = {a}, otherJoined is false. The roster is asked separately, so
            // being on it and having joined can differ.
            view.joinedByLocal = std::find(group->joined.begin(), group->joined.end(), local) != group->joined.end();
            view.rosterHasLocal = group->hasRosterEntry(local);
            view.otherJoined = std::any_of(group->joined.begin(), group->joined.end(),
                                           [&local](const std::string& member) { return member != local; });
            views.push_back(std::move(view));
        }
        return views;
    }
    bool hasConversationConsent(const std::string& contactId) const override {
        const auto transport = m_transport.lock();
        return transport && transport->contactBook().hasConversationConsent(contactId);
    }
    bool screenShown() const override {
        const auto ui = m_ui.lock();
        return ui && ui->root() != nullptr;
    }
    // The answer is an index into `targets`, which holds only because the rows are appended in the
    // same order and none is left out. Filtering or sorting the rows here would make the index
    // point at another recipient.
    QCoro::Task<std::optional<std::size_t>> chooseTarget(std::vector<PrivateTarget> targets) override {
        const auto ui = m_ui.lock();
        if (!ui) co_return std::nullopt;
        QVariantList rows;
        for (const PrivateTarget& target : targets) {
            rows.append(QVariantMap{{QStringLiteral("name"), QString::fromStdString(target.name())},
                                    {QStringLiteral("group"), target.isGroup()}});
        }
        const QVariantMap texts{{QStringLiteral("title"), m_texts.expressRecipient()},
                                {QStringLiteral("empty"), m_texts.arrivalNoRecipients()},
                                {QStringLiteral("cancel"), m_texts.cancel()}};
        // `ui` stays locked in the coroutine frame across the wait, so the interface object lives
        // at least until the dialog has answered.
        auto showing = ui->showDialog(QUrl(QString::fromLatin1(kExpressRecipientDialogUrl)),
                                      {{QStringLiteral("rows"), rows}, {QStringLiteral("texts"), texts}});
        const std::optional<QVariant> answer = co_await showing;
        // No answer and an invalid value both count as no choice.
        if (!answer || !answer->isValid()) co_return std::nullopt;
        bool number = false;
        const int index = answer->toInt(&number);
        // The sign is checked before the cast: -1 turned into std::size_t would become a huge
        // index instead of no choice. A value that does not convert to a number ends here too.
        if (!number || index < 0) co_return std::nullopt;
        co_return static_cast<std::size_t>(index);
    }
    QCoro::Task<std::optional<ExpressMessage>> pickMessage(QString recipient) override {
        const auto ui = m_ui.lock();
        if (!ui) co_return std::nullopt;
        auto picking = showExpressPicker(*ui, m_texts, m_timers, std::move(recipient));
        co_return co_await picking;
    }
    // Throws before any draft is built when the message service is no longer registered. The
    // result is whatever the service returns, passed on unchanged.
    QCoro::Task<std::optional<Message>> sendMessage(std::string body, PrivateTarget contact,
                                                    std::int64_t express) override {
        if (!m_services.contains<MessageService>()) throw StateError("Messaging is closed");
        Message draft;
        // The cast cuts off what is finer than a microsecond: 12.3456789 s becomes 12.345678 s.
        draft.dateTime = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
        // Without a profile source the sender's id and name keep the defaults of Message, and the
        // message is still sent.
        if (m_services.contains<LocalProfileSource>()) {
            const auto profile = m_services.read<LocalProfileSource>();
            draft.fromDeviceId = profile->localDeviceId();
            draft.fromDisplayName = profile->localNickname();
        }
        draft.sent = true;
        draft.toDeviceId = contact.id();
        draft.toDisplayName = contact.name();
        draft.message = body;
        draft.express = express;
        // The draft has `sent` set while its status is still pending, so `sent` alone does not
        // tell that the message has arrived.
        draft.status = MessageStatus::pending;
        draft = Message::create(std::move(draft));
        const auto service = m_services.read<MessageService>();
        PrivateTextSend options;
        // The express number travels only inside this draft; the call below passes just the body
        // and the recipient. Dropping the draft from the options would send the text without its
        // express number.
        options.draft = std::make_shared<const Message>(draft);
        auto sending = service->sendMessage(body, contact.id(), contact.name(), std::move(options));
        co_return co_await sending;
    }
    QCoro::Task<void> postGroup(std::string body, PrivateTarget group, std::int64_t express) override {
        const auto transport = m_transport.lock();
        if (!transport) throw StateError("Transport is closed");
        GroupPostRequest request;
        request.groupId = group.id();
        request.text = std::move(body);
        // The epoch comes from the target as it was chosen and is not read again from the group
        // state. If the group moves from 4 to 5 while a dialog is open, the request still names 4.
        request.expectedEpoch = group.epoch();
        request.express = express;
        auto posting = transport->groupEntries().postGroup(std::move(request));
        co_await posting;
    }
    void showMessage(const QString& text) override {
        // The title is left empty, and without an interface the text is dropped.
        if (const auto ui = m_ui.lock()) ui->message(std::string(), text.toStdString());
    }

private:
    // A plain reference: the registry has to outlive the port, and so the whole flow.
    AppServices& m_services;
    AppLocalizations m_texts;
    std::weak_ptr<AppUi> m_ui;
    std::weak_ptr<transport::TransportService> m_transport;
    SystemTimerFactory m_timers;
};

}  // namespace

// The port lives in this coroutine's frame and the flow is awaited here, so the reference handed
// to runEmergencyExpress stays valid until it ends. Without an interface that has a root, nothing
// is started.
QCoro::Task<void> showEmergencyExpress(AppServices& services) {
    if (!services.contains<AppUi>() || !services.read<AppUi>()->root()) co_return;
    GraphExpressPort port(services);
    try {
        auto running = runEmergencyExpress(port, graphTexts(services));
        co_await running;
    } catch (const OperationCancelled&) {
        // The screens went from under the dialogs.
    } catch (const std::exception& error) {
        qWarning() << "Quick messages ended:" << error.what();
    }
}

}  // namespace ulvox
