// Opening the one-to-one conversation screen. Every entry that opens a
// conversation (the people lists' cards and menus, a tapped notification,
// the in-person page once a contact was added) goes through openChat or the
// ConversationScreens role that ChatScreens fills.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/screens/messages/conversation_ports.h"

namespace ulvox {

class AppServices;
struct Device;

inline constexpr const char* kChatPageUrl = "qrc:/qt-project.org/imports/Ulvoxen/Chat/Chat.qml";

// Pushes Chat for the device on the graph's navigator and answers the
// route's result; the screen's controller lives until the route ends.
// Nothing without a mounted user interface or a messages controller.
std::optional<SharedResult<QVariant>> pushChat(AppServices& services, Device device);
// The same, completing when the page closed.
QCoro::Task<void> showChat(AppServices& services, Device device);

// Opens Chat for a contact id without waiting: the device as the devices
// controller lists it (discovered, then known), else a device of that id
// alone, so the screen names whoever it finds later.
void openChat(AppServices& services, const std::string& deviceId);
// The same for a device the caller holds (its name shows until the devices
// controller knows it).
void openChat(AppServices& services, const Device& device);

// The ConversationScreens role over openChat, registered in a graph by its
// screens' rows; the graph outlives the role it holds.
class ChatScreens final : public ConversationScreens {
public:
    explicit ChatScreens(AppServices& services) : m_services(services) {}
    std::optional<SharedResult<QVariant>> openConversation(const Device& device) override;

private:
    AppServices& m_services;
};

}  // namespace ulvox
