/*
 * Works out what a person's row shows and offers from plain inputs, and carries out a tap on it.
 * The coroutine first awaits the history look-up, then checks that the result is still wanted,
 * lets personOpening choose, and calls the port that matches the choice.
 */
#include "ulvoxen_app/screens/people/device_card_rules.h"

#include <exception>

#include <QCoroTask>
#include <QDebug>

namespace ulvox {

PersonStatusLine personStatusLine(DeviceStatus status, bool restricted, bool authorizedContact) {
    // The restriction outranks the status: an online person who is not authorized still gets
    // contactNeedsInPerson.
    if (restricted && !authorizedContact) return PersonStatusLine::contactNeedsInPerson;
    switch (status) {
    case DeviceStatus::online:
        return PersonStatusLine::online;
    case DeviceStatus::nearby:
        return PersonStatusLine::nearby;
    case DeviceStatus::all:
    case DeviceStatus::offline:
        break;
    }
    return PersonStatusLine::offline;
}

std::vector<std::string> personMenuEntries(const PersonMenuInputs& inputs) {
    std::vector<std::string> entries;
    if (inputs.profileAvailable) entries.emplace_back("profile");
    entries.emplace_back("report");
    if (inputs.conversationConsent) entries.emplace_back("reset_pairing");
    if (inputs.status == DeviceStatus::nearby) entries.emplace_back("connect");
    if (inputs.status == DeviceStatus::online) {
        entries.emplace_back("disconnect");
        entries.emplace_back("chat");
    }
    entries.emplace_back("remove_messages");
    if (inputs.trusted) entries.emplace_back("untrust");
    entries.emplace_back("block");
    return entries;
}

PersonOpening personOpening(bool hasHistory, bool nearby, bool online) {
    // Online is tested before nearby, so a person who is both gets the conversation, not a
    // connection request.
    if (hasHistory || online) return PersonOpening::openConversation;
    if (nearby) return PersonOpening::requestConnection;
    return PersonOpening::reportUnreachable;
}

// The ports and the device are taken by value so that they live in the coroutine frame across the
// wait. nearby and online stay as they were at the tap.
QCoro::Task<std::optional<PersonOpening>> openPersonConversation(PersonOpeningPorts ports, Device device, bool nearby,
                                                                 bool online, std::function<bool()> current) {
    bool hasHistory = false;
    try {
        // The call sits inside the try as well: an empty port throws std::bad_function_call, which
        // also ends as no history.
        auto asking = ports.hasConversationHistory(device.id);
        hasHistory = co_await asking;
    } catch (const std::exception& error) {
        // An unreadable history counts as none: the status decides.
        qWarning() << "Conversation history could not be read:" << error.what();
    }
    // An empty mounted or current check counts as passed.
    if (ports.mounted && !ports.mounted()) co_return std::nullopt;
    if (current && !current()) co_return std::nullopt;
    const PersonOpening opening = personOpening(hasHistory, nearby, online);
    switch (opening) {
    case PersonOpening::openConversation:
        if (ports.openConversation) ports.openConversation(device);
        break;
    case PersonOpening::requestConnection:
        if (ports.requestConnection) ports.requestConnection(device);
        break;
    case PersonOpening::reportUnreachable:
        if (ports.reportUnreachable) ports.reportUnreachable(device);
        break;
    }
    // The choice is returned even when its port is empty and nothing was called.
    co_return opening;
}

}  // namespace ulvox
