// The normal form of private-internet relay addresses and the addresses it
// refuses.
#include <gtest/gtest.h>

#include <string>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/private_internet/relay_address.h"

namespace ulvox {
namespace {

using private_internet::kInvalidRelayAddress;
using private_internet::kRelayNeedsPublicName;
using private_internet::normalizeRelayAddress;

TEST(RelayAddress, NormalizesAcceptedAddresses) {
    const std::pair<std::string, std::string> cases[] = {
        {"wss://relay.damus.io", "wss://relay.damus.io"},
        {"WSS://Relay.Example.ORG/", "wss://relay.example.org"},
        {"wss://relay.example.org:443", "wss://relay.example.org"},
        {"wss://relay.example.org:7447/nostr/v1", "wss://relay.example.org:7447/nostr/v1"},
        {"wss://relay-1.example.org/path/", "wss://relay-1.example.org/path/"},
        {"wss://xn--bcher-kva.example/", "wss://xn--bcher-kva.example"},
    };
    for (const auto& [address, normalized] : cases) {
        SCOPED_TRACE(address);
        EXPECT_EQ(normalizeRelayAddress(address), normalized);
        EXPECT_EQ(normalizeRelayAddress(normalized), normalized);
    }
}

TEST(RelayAddress, RefusesAddressesThatAreNotSecureRelays) {
    const std::string cases[] = {
        "ws://relay.example.org",
        "https://relay.example.org",
        "relay.example.org",
        "wss://",
        "wss://user@relay.example.org",
        "wss://relay.example.org/?x=1",
        "wss://relay.example.org/#top",
        "wss://relay.example.org:0",
        "wss://relay.example.org:65536",
        "wss://relay.example.org:",
        "wss://relay.example.org:12a",
        "wss://relay.example.org//double",
        "wss://relay.example.org/a/../b",
        "wss://relay.example.org/%2e",
        "wss://relay.example.org/ space",
        "wss://rélay.example.org",
        "wss://relay.example.org/" + std::string(500, 'a'),
        "wss://[::1",
    };
    for (const std::string& address : cases) {
        SCOPED_TRACE(address);
        test::expectError<FormatError>([&] { normalizeRelayAddress(address); }, kInvalidRelayAddress);
    }
}

TEST(RelayAddress, RefusesHostsThatAreNotPublicNames) {
    const std::string cases[] = {
        "wss://localhost",
        "wss://relay.local",
        "wss://relay.localhost",
        "wss://relay.internal",
        "wss://home.arpa",
        "wss://nas.home.arpa",
        "wss://127.0.0.1",
        "wss://[::1]",
        "wss://-relay.example.org",
        "wss://relay-.example.org",
        "wss://relay..example.org",
        "wss://relay_1.example.org",
        "wss://" + std::string(64, 'a') + ".example.org",
        "wss://" + std::string(250, 'a') + ".org",
    };
    for (const std::string& address : cases) {
        SCOPED_TRACE(address);
        test::expectError<FormatError>([&] { normalizeRelayAddress(address); }, kRelayNeedsPublicName);
    }
}

TEST(RelayAddress, HostOfANormalizedAddress) {
    EXPECT_EQ(private_internet::relayHost("wss://relay.example.org:7447/nostr"), "relay.example.org");
    EXPECT_EQ(private_internet::relayHost("wss://nos.lol"), "nos.lol");
}

}  // namespace
}  // namespace ulvox
