// Two real secure sessions, Alice's the initiator, each given a gathering
// purpose, run to the end of their handshake and gathering consent: the
// bed the pairing tests check their purposes on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ulvox_transport/session/gathering_session_purpose.h"
#include "ulvox_transport/test_support/secure_session_test_support.h"

namespace ulvox::test {

class GatheringSessionPairTest : public SessionPairTest {
protected:
    // Runs both sessions as far as they get; true when both connected.
    bool connectWith(std::shared_ptr<GatheringSessionPurpose> alicePurpose,
                     std::shared_ptr<GatheringSessionPurpose> bobPurpose) {
        refusals.refusals.clear();
        aLog.reset();
        bLog.reset();
        a.reset();
        b.reset();
        links = InMemoryFrameLink::createPair();
        SecureSessionOptions aliceOptions;
        aliceOptions.gathering = std::move(alicePurpose);
        aliceOptions.requestedByUser = true;
        SecureSessionOptions bobOptions;
        bobOptions.gathering = std::move(bobPurpose);
        build(std::move(aliceOptions), std::move(bobOptions));
        startBoth();
        if (a->readyCode() && b->readyCode()) {
            run(a->consentGathering());
            run(b->consentGathering());
            settle();
        }
        return a->state() == SessionState::connected && b->state() == SessionState::connected;
    }

    RefusalLog refusals;
};

}  // namespace ulvox::test
