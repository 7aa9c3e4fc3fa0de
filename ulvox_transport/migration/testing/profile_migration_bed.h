// Two devices of a profile move in one process, for the transport's link,
// channel and transfer tests and the application's transfer tests: a
// receiver that shows its transfer codes on loopback addresses and a source
// that scans one, each with its own link, owner guard and the peers its
// link announced.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QObject>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvox_transport/migration/profile_migration_channel.h"
#include "ulvox_transport/migration/profile_migration_link.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/test_support/lan_test_support.h"

namespace ulvox::test {

struct MigrationSide {
    FakeInterfaces interfaces;
    bool wanted = true;
    std::shared_ptr<ProfileMigrationLink> link;
    std::vector<std::shared_ptr<ProfileMigrationPeer>> peers;
};

QCoro::Task<void> awaitVoid(SharedResult<void> result);

class MigrationBed : public AsyncTest {
protected:
    void SetUp() override {
        // The host lists loopback aliases, never 127.0.0.1 itself.
        open(receiver, {"127.0.0.2"});
        open(source, {"127.0.0.3"});
    }

    void TearDown() override {
        for (auto* side : {&receiver, &source}) {
            if (side->link) {
                try {
                    run(awaitVoid(side->link->close()));
                } catch (const std::exception& error) {
                    ADD_FAILURE() << "closing a link failed: " << error.what();
                }
            }
            side->peers.clear();
            side->link.reset();
        }
        AsyncTest::TearDown();
    }

    // A side's link over `endpoint`, a fresh one when none is given.
    void open(MigrationSide& side, std::vector<std::string> addresses,
              std::shared_ptr<ProfileMigrationEndpoint> endpoint = nullptr) {
        if (side.link) run(awaitVoid(side.link->close()));
        side.peers.clear();
        side.interfaces.addresses = std::move(addresses);
        ProfileMigrationLinkSettings settings;
        settings.interfaceAddresses = side.interfaces.operation();
        settings.listLoopbackAliases = true;
        if (endpoint == nullptr) endpoint = run(ProfileMigrationEndpoint::create());
        side.link = run(ProfileMigrationLink::open(timers, endpoint, [&side] { return side.wanted; }, settings));
        QObject::connect(side.link.get(), &ProfileMigrationLink::peerOpened,
                         [&side](std::shared_ptr<ProfileMigrationPeer> peer) { side.peers.push_back(std::move(peer)); });
    }

    bool waitFor(std::function<bool()> condition) { return runTask(waitUntil(timers, std::move(condition))); }

    // The source scans the receiver's first code; both peers once both
    // sessions show their comparison code.
    std::pair<std::shared_ptr<ProfileMigrationPeer>, std::shared_ptr<ProfileMigrationPeer>> pairUp() {
        const auto codes = run(receiver.link->showCodes());
        EXPECT_FALSE(codes.empty());
        auto scanned = run(source.link->scan(codes.at(0)));
        EXPECT_TRUE(waitFor([&] { return receiver.peers.size() == 1; }));
        auto incoming = receiver.peers.at(0);
        EXPECT_TRUE(waitFor([&] { return scanned->code() && incoming->code(); }));
        return {scanned, incoming};
    }

    void confirm(const std::shared_ptr<ProfileMigrationPeer>& from, const std::shared_ptr<ProfileMigrationPeer>& to) {
        run(from->compareCode(true));
        run(to->compareCode(true));
        EXPECT_TRUE(waitFor([&] { return from->confirmed() && to->confirmed(); }));
    }

    MigrationSide receiver;
    MigrationSide source;
};

}  // namespace ulvox::test
