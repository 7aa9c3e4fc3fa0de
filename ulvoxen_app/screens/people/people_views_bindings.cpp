/*
 * Turns the shared people transport into structs of callbacks for the people views, and into a
 * port for the radar. The builders that take a shared transport answer an unfilled struct when it
 * is null; otherwise their callbacks each hold a share of it, so the transport lives at least as
 * long as the ports. The tap ports and the radar port hold weak references and lock them at each
 * call, so a service that has gone makes the call do nothing or give a negative answer. Radar
 * readings pass from the transport's handle through a lease that converts them to the radar's own
 * type.
 */
#include "ulvoxen_app/screens/people/people_views_bindings.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include <QCoroTask>
#include <QUrl>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/finding/finding_signal_filter.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/messages/conversation_ports.h"
#include "ulvoxen_app/screens/messages/messages_controller.h"
#include "ulvoxen_app/screens/people/pairing_dialog.h"
#include "ulvoxen_app/devices/devices_controller.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/feature/transport_finding_presence.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/ports/people_screens_ports.h"

namespace ulvox {

// Ends without a dialog when there is no transport. The transport parameter lives in the coroutine
// frame, so the pending requests it owns stay alive until the dialog is done; ui is only a
// reference and has to outlive the wait.
QCoro::Task<void> showPairingDialog(AppUi& ui, std::shared_ptr<PeopleScreensTransport> transport,
                                    std::shared_ptr<PeerConnectionRequest> request) {
    if (!transport) co_return;
    auto showing = showPairingDialog(ui, transport->pairing().requests().connectionRequests, std::move(request));
    co_await showing;
}

VerificationRequestPorts verificationRequestPorts(std::shared_ptr<PeopleScreensTransport> transport) {
    VerificationRequestPorts ports;
    if (!transport) return ports;
    ports.secureReady = [transport](const std::string& id) { return transport->isSecureReady(id); };
    ports.requested = [transport](const std::string& id) {
        // Kept in one local so that begin and end come from the same list, even if value() hands
        // out a fresh one at each call.
        const auto under = transport->pairing().requests().verificationsUnderWay.value();
        return std::find(under.begin(), under.end(), id) != under.end();
    };
    ports.requestVerification = [transport](std::string id) { return transport->requestVerification(std::move(id)); };
    return ports;
}

IntroductionSheetPorts introductionSheetPorts(std::shared_ptr<PeopleScreensTransport> transport,
                                              std::string subjectId) {
    IntroductionSheetPorts ports;
    if (!transport) return ports;
    // The choices are tied to the subject given when the ports were built, while introduce takes
    // its subject from each call.
    ports.choices = [transport, subjectId] { return transport->introductionChoices(subjectId); };
    ports.introduce = [transport](std::string subject, std::string chosen, std::function<bool()> current,
                                  std::optional<std::string> note) -> QCoro::Task<void> {
        auto offering = transport->introduce(std::move(subject), std::move(chosen), std::move(current), std::move(note));
        co_await offering;
    };
    return ports;
}

ContactResetPorts contactResetPorts(std::shared_ptr<PeopleScreensTransport> transport) {
    ContactResetPorts ports;
    if (!transport) return ports;
    ports.clearVerification = [transport](std::string peerId) { return transport->clearVerification(std::move(peerId)); };
    ports.resetPairing = [transport](std::string peerId) { return transport->resetPairing(std::move(peerId)); };
    return ports;
}

NewConversationPorts newConversationPorts(std::shared_ptr<PeopleScreensTransport> transport) {
    NewConversationPorts ports;
    // The room tiles and their entry screen come from the caller, which
    // reaches the room service and its screens.
    if (transport) ports.groupsReady = [transport] { return transport->groupState().groupsReady(); };
    return ports;
}

void openConversationEntry(AppServices& services, AppUi& ui, const Device& device) {
    if (services.contains<ConversationScreens>()) {
        services.read<ConversationScreens>()->openConversation(device);
        return;
    }
    ui.open(QUrl(QString::fromLatin1(kPlaceholderPageUrl)),
            {{QStringLiteral("pageName"), QStringLiteral("Chat")},
             {QStringLiteral("detail"), QString::fromStdString(sanitizeNickname(device.username))}});
}

// The roles are looked up once, here: one that is absent now leaves an empty weak pointer, and
// adding it later does not bring these ports to life. The opening port keeps a reference to
// services, so services must outlive the ports just as tasks must.
PersonOpeningPorts graphPersonOpeningPorts(AppServices& services, TaskOwner& tasks) {
    PersonOpeningPorts opening;
    const std::weak_ptr<MessagesController> messages =
        services.contains<MessagesController>() ? services.read<MessagesController>() : nullptr;
    opening.hasConversationHistory = [messages](std::string id) -> QCoro::Task<bool> {
        // The locked pointer stays in the coroutine frame and keeps the controller alive through
        // the wait. With no controller the answer is that there is no history.
        const auto controller = messages.lock();
        if (!controller) co_return false;
        auto asking = controller->hasConversationHistory(std::move(id));
        co_return co_await asking;
    };
    const std::weak_ptr<AppUi> weakUi = services.contains<AppUi>() ? services.read<AppUi>() : nullptr;
    const std::weak_ptr<DevicesController> weakDevices =
        services.contains<DevicesController>() ? services.read<DevicesController>() : nullptr;
    const AppLocalizations texts = graphTexts(services);
    opening.openConversation = [&services, weakUi](const Device& device) {
        if (const auto current = weakUi.lock()) openConversationEntry(services, *current, device);
    };
    opening.requestConnection = [&tasks, weakDevices](const Device& device) {
        const auto controller = weakDevices.lock();
        if (!controller) return;
        tasks.start(
            [controller, device]() -> QCoro::Task<void> {
                // The refresh callbacks hold the controller weakly, so a copy that the controller
                // stores for the length of the request cannot form a cycle that keeps it alive.
                const std::weak_ptr<DevicesController> held = controller;
                auto refresh = [held] {
                    if (const auto current = held.lock()) current->refreshDisplayedList();
                };
                // The callback that receives a string drops the text and only refreshes the
                // displayed list, as the plain one does.
                auto requesting = controller->requestDevice(
                    device.id, device.endpointId, refresh, [refresh](const std::string&) { refresh(); }, nullptr);
                co_await requesting;
            },
            "Connection request");
    };
    opening.reportUnreachable = [weakUi, texts](const Device& device) {
        if (const auto current = weakUi.lock()) {
            current->message(texts.device_offline().toStdString(),
                             texts.device_not_reachable(QString::fromStdString(isolatedNickname(device.username)))
                                 .toStdString());
        }
    };
    return opening;
}

SignalReading radarReadingOf(const FindingSignalReading& reading) {
    SignalReading drawn;
    // There is no default branch: a band added to the enum would leave drawn.band at its initial
    // value until it gets a case here.
    switch (reading.band) {
    case FindingSignalBand::hot:
        drawn.band = SignalBand::hot;
        break;
    case FindingSignalBand::warm:
        drawn.band = SignalBand::warm;
        break;
    case FindingSignalBand::cold:
        drawn.band = SignalBand::cold;
        break;
    }
    // Floor rounds towards minus infinity, so the clamp has to come after it: an age of 1999.6 ms
    // becomes 1999 ms, while -0.4 ms becomes -1 ms and is then raised to 0.
    drawn.age = std::max(std::chrono::floor<std::chrono::milliseconds>(reading.age), std::chrono::milliseconds{0});
    return drawn;
}

namespace {

// Closes the transport's handle once, at the first close() or at destruction. From then on
// current() is false and readings() is empty without the handle being asked. A callback that the
// handle lacks counts as not current, no readings or nothing to close.
class TransportRadarLease final : public RadarLease {
public:
    explicit TransportRadarLease(transport::PeopleRadarHandle handle) : m_handle(std::move(handle)) {}
    ~TransportRadarLease() override { close(); }

    void close() override {
        if (m_closed) return;
        // Set before the handle is called, so a close() that comes back in from there returns at
        // once.
        m_closed = true;
        if (m_handle.close) m_handle.close();
    }
    bool current() const override { return !m_closed && m_handle.current && m_handle.current(); }
    std::map<std::string, Entry> readings() const override {
        std::map<std::string, Entry> drawn;
        if (m_closed || !m_handle.readings) return drawn;
        for (auto& [id, entry] : m_handle.readings()) {
            // entry.current is moved out of the handle's answer, so this relies on readings()
            // building a new map for each call; from a kept map, a second call would get
            // moved-from functions.
            drawn.emplace(id, Entry{std::move(entry.current), radarReadingOf(entry.reading)});
        }
        return drawn;
    }

private:
    transport::PeopleRadarHandle m_handle;
    bool m_closed = false;
};

}  // namespace

// Answers null when the transport has gone, is closed or grants no handle, so callers must test
// the result. The transport is locked for this call only; the lease receives the handle and no
// share of its own.
std::unique_ptr<RadarLease> TransportPeopleRadarPort::openPeopleRadar(std::function<bool()> mayLook) {
    const auto transport = m_transport.lock();
    if (!transport || transport->closed()) return nullptr;
    std::optional<transport::PeopleRadarHandle> handle = transport->findingPresence().openPeopleRadar(std::move(mayLook));
    if (!handle) return nullptr;
    return std::make_unique<TransportRadarLease>(std::move(*handle));
}

bool TransportPeopleRadarPort::hasKnownIdentity(const std::string& id) const {
    const auto transport = m_transport.lock();
    if (!transport) return false;
    try {
        // Asked anew at each call, so the answer can turn true once the book is ready. Exceptions
        // other than StateError pass on to the caller.
        return transport->contactBook().hasKnownIdentity(id);
    } catch (const StateError&) {
        // Not initialized: nobody is known yet.
        return false;
    }
}

bool TransportPeopleRadarPort::closed() const {
    const auto transport = m_transport.lock();
    return !transport || transport->closed();
}

std::function<void()> TransportPeopleRadarPort::changes(std::function<void()> changed) const {
    const auto transport = m_transport.lock();
    // The answer can be called even here, so a caller can stop listening without testing for a
    // missing transport.
    if (!transport) return [] {};
    return transport->findingPresence().peopleRadarChanges(std::move(changed));
}

}  // namespace ulvox
