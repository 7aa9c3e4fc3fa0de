/*
 * Plays the users' part while two devices join. connectDirectly starts the connection and leaves
 * the rest to answerDirectly, which polls the devices' requests and sessions on each turn of the
 * bed and starts one answer for each. DirectAnswers remembers what was answered, so that repeated
 * polls do not answer twice. The started answers are kept until they have finished, whether or not
 * the caller's condition was met.
 */
#include "ulvoxen_app/transport_service/testing/bed/direct_connection.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "ulvox_async/shared_result.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_lan_peers.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"

namespace ulvox {

bool DirectAnswers::first(const QObject& answered) {
    const bool seen = std::any_of(m_answered.begin(), m_answered.end(),
                                  [&answered](const QPointer<const QObject>& known) { return known == &answered; });
    if (seen) return false;
    // Null entries match no later object, so dropping them only keeps the list from growing.
    std::erase_if(m_answered, [](const QPointer<const QObject>& known) { return known.isNull(); });
    m_answered.emplace_back(&answered);
    return true;
}

std::string lanHostUrl(const TestbedDevice& device) {
    const LanTransport* lan = device.transport().lanPeers().lanTransport();
    const auto port = lan != nullptr ? lan->port() : std::nullopt;
    // No LAN transport and a transport without a port both end here, so a caller never gets an
    // address without a port.
    if (!port) throw StateError("Testbed device " + device.name() + " does not host");
    return "ws://" + device.lanAddress() + ":" + std::to_string(*port) + "/ulvox/v1";
}

bool connectDirectly(TransportTestbed& bed, TestbedDevice& from, TestbedDevice& to, const std::function<bool()>& joined,
                     std::chrono::milliseconds limit) {
    auto connecting = SharedResult<bool>::fromTask(from.transport().connect(lanHostUrl(to)));
    // `joined` is first asked once the connection attempt has finished, and the attempt's own
    // result is not read: a refused connection shows up as `joined` not holding within the limit.
    return answerDirectly(
        bed, {&from, &to}, [&] { return connecting.isFinished() && joined(); }, limit);
}

bool answerDirectly(TransportTestbed& bed, const std::vector<TestbedDevice*>& devices, const std::function<bool()>& done,
                    std::chrono::milliseconds limit) {
    // The answers run on as owned work of this call's results.
    DirectAnswers answered;
    std::vector<SharedResult<void>> answers;
    const auto answerAll = [&] {
        for (TestbedDevice* device : devices) {
            auto& direct = device->transport().directSessions();
            for (const auto& [endpoint, request] : direct.connectionRequests()) {
                // The request is marked before accept() starts, because it can still be listed on
                // the next poll.
                if (!answered.first(*request)) continue;
                answers.push_back(SharedResult<void>::fromTask(request->accept()));
            }
            for (const std::string& endpoint : direct.endpointIds()) {
                SecureSession* session = direct.session(endpoint);
                // first() has to stay last in this condition, since asking it marks the session. A
                // session that is not yet pairing or has no code is passed over unmarked and
                // looked at again on the next poll.
                if (session == nullptr || session->state() != SessionState::pairing || !session->readyCode() ||
                    !answered.first(*session)) {
                    continue;
                }
                answers.push_back(SharedResult<void>::fromTask(session->consent()));
            }
        }
        return done();
    };
    // Real work runs on the loop; what waits on the bed's timers gets
    // virtual time in small steps, and only once the loop has gone quiet, so
    // a handshake still under way on a loaded machine is never timed out.
    const bool finished = bed.pumpUntil(answerAll, limit);
    // Answers still running finish before their sessions can go.
    bed.runUntil([&] {
        for (const auto& answer : answers) {
            if (!answer.isFinished()) return false;
        }
        return true;
    });
    return finished;
}

}  // namespace ulvox
