// The rules of one person's row: its status line, the entries of its
// person menu, and what a tap on the person does (open the conversation,
// ask for a connection, or say the person cannot be reached), with the
// coroutine that carries the tap out through narrow ports.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvoxen_app/model/device.h"

namespace ulvox {

enum class PersonStatusLine : std::uint8_t { contactNeedsInPerson, online, nearby, offline };

// The status line: "Not added in person" while contacts are restricted to
// people added in person and the person is not one, else the status.
PersonStatusLine personStatusLine(DeviceStatus status, bool restricted, bool authorizedContact);

// The person menu's values, in their order.
struct PersonMenuInputs {
    bool profileAvailable = false;
    bool conversationConsent = false;
    DeviceStatus status = DeviceStatus::offline;
    bool trusted = false;
};
std::vector<std::string> personMenuEntries(const PersonMenuInputs& inputs);

enum class PersonOpening : std::uint8_t { openConversation, requestConnection, reportUnreachable };

// Something to talk about or connected: the conversation; only nearby: a
// connection request; otherwise the person cannot be reached.
PersonOpening personOpening(bool hasHistory, bool nearby, bool online);

// What a tap needs of the screens and services.
struct PersonOpeningPorts {
    // False when the history cannot be read.
    std::function<QCoro::Task<bool>(std::string deviceId)> hasConversationHistory;
    std::function<bool()> mounted;
    std::function<void(const Device&)> openConversation;
    // Asks for a connection; the callbacks refresh the displayed list.
    std::function<void(const Device&)> requestConnection;
    // "Device Offline" with "{name} is not reachable.".
    std::function<void(const Device&)> reportUnreachable;
};

// Carries out a tap; nothing happens when the screen or the caller's
// `current` check went away during the history look-up. Returns what it did.
QCoro::Task<std::optional<PersonOpening>> openPersonConversation(PersonOpeningPorts ports, Device device, bool nearby,
                                                                 bool online, std::function<bool()> current);

}  // namespace ulvox
