/*
 * Pins down which addresses and interface names count as local, with tables of texts and expected
 * answers. The address rows go through both isPrivateLanAddress and privateLanBindAddress, because
 * the second must yield an address exactly when the first says yes. The text it yields, the strict
 * IPv4 parser and the filter on interface names have tests of their own.
 */
#include "ulvox_protocol/lan_address_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ulvox {
namespace {

// The address is a std::string and not a C string, so that a row can carry a NUL byte inside its
// text.
struct AddressCase {
    std::string address;
    bool isPrivate;
};

TEST(PrivateLanAddress, KnowsTheEdgesOfEveryRange) {
    const std::vector<AddressCase> cases{
        // 10.0.0.0/8
        {"9.255.255.255", false},
        {"10.0.0.0", true},
        {"10.255.255.255", true},
        {"11.0.0.0", false},
        // 127.0.0.0/8
        {"126.255.255.255", false},
        {"127.0.0.0", true},
        {"127.0.0.1", true},
        {"127.255.255.255", true},
        {"128.0.0.0", false},
        // 172.16.0.0/12
        {"172.15.255.255", false},
        {"172.15.0.1", false},
        {"172.16.0.0", true},
        {"172.31.255.1", true},
        {"172.31.255.255", true},
        {"172.32.0.0", false},
        {"172.32.0.1", false},
        // 169.254.0.0/16
        {"169.253.255.255", false},
        {"169.254.0.0", true},
        {"169.254.255.255", true},
        {"169.255.0.0", false},
        // 192.168.0.0/16
        {"192.167.255.255", false},
        {"192.168.0.0", true},
        {"192.168.255.255", true},
        {"192.169.0.0", false},
        // Public, shared and special IPv4 addresses.
        {"0.0.0.0", false},
        {"8.8.8.8", false},
        {"100.64.0.1", false},
        {"224.0.0.251", false},
        {"255.255.255.255", false},
        // A zone is ignored.
        {"192.168.1.10%eth0", true},
        {"8.8.8.8%eth0", false},
        // Loopback IPv6, in any spelling of the same address.
        {"::1", true},
        {"::1%lo", true},
        {"0:0:0:0:0:0:0:1", true},
        {"::", false},
        {"::2", false},
        // fc00::/7, in either case, with or without a zone.
        {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
        {"fc00::", true},
        {"fc00::1", true},
        {"fd12::1", true},
        {"FD12::1", true},
        {"fd12::1%wlan0", true},
        {"fd12::1%", true},
        {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {"fe00::", false},
        // The first group of these is 00fc, 00fd and 0fc0: not unique-local.
        {"fc::1", false},
        {"fd::1", false},
        {"fc0::1", false},
        // Link-local, global and IPv4-mapped IPv6.
        {"fe80::1", false},
        {"FE80::1%en0", false},
        {"2001:db8::1", false},
        {"::ffff:192.168.1.1", false},
        {"::ffff:127.0.0.1", false},
        // Malformed text is never private.
        {"", false},
        {"%eth0", false},
        {"localhost", false},
        {"10.0.0", false},
        {"10.0.0.1.1", false},
        {"10.0.0.256", false},
        {"10.0.0.-1", false},
        {"10..0.1", false},
        {" 10.0.0.1", false},
        {"10.0.0.1 ", false},
        {"10.0.0.1/8", false},
        {"010.0.0.1", false},
        {"192.168.001.1", false},
        {"0x0a.0.0.1", false},
        {std::string("10.0.0.1\0.5", 11), false},
        {std::string("fd12::1\0", 8), false},
        {"fd12::1::2", false},
        {"fdxy::1", false},
        {"fd12:", false},
        {":", false},
        {"[fd12::1]", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.address);
        EXPECT_EQ(isPrivateLanAddress(row.address), row.isPrivate);
        EXPECT_EQ(privateLanBindAddress(row.address).has_value(), row.isPrivate);
    }
}

TEST(PrivateLanAddress, BindAddressDropsTheZoneAndKeepsTheCase) {
    EXPECT_EQ(privateLanBindAddress("FD12::1%wlan0"), "FD12::1");
    EXPECT_EQ(privateLanBindAddress("fd12::1%"), "fd12::1");
    // The zone starts at the first percent sign, so everything from "%eth0%x" on is dropped.
    EXPECT_EQ(privateLanBindAddress("192.168.1.10%eth0%x"), "192.168.1.10");
    EXPECT_EQ(privateLanBindAddress("::1"), "::1");
    EXPECT_EQ(privateLanBindAddress("10.1.2.3"), "10.1.2.3");
    // Without its zone this would be a well-formed address, but it is not a private one, so
    // nothing is returned.
    EXPECT_EQ(privateLanBindAddress("fe80::1%en0"), std::nullopt);
}

TEST(PrivateLanAddress, ParsesOnlyStrictDottedIpv4) {
    using Parts = std::array<std::uint8_t, 4>;
    // The parentheses around Parts keep the preprocessor from taking the commas in the braces as
    // separators of macro arguments.
    EXPECT_EQ(parseDottedIpv4("192.168.43.1"), (Parts{192, 168, 43, 1}));
    EXPECT_EQ(parseDottedIpv4("0.0.0.0"), (Parts{0, 0, 0, 0}));
    EXPECT_EQ(parseDottedIpv4("255.255.255.255"), (Parts{255, 255, 255, 255}));
    // Leading zeros are refused because readers disagree on them: 043 is 43 in decimal but 35 in
    // octal. A zone is refused too, unlike in isPrivateLanAddress, so it has to be cut off before
    // the call.
    for (const char* text : {"192.168.043.1", "1.2.3", "1.2.3.4.", "+1.2.3.4", "1.2.3.4%eth0", "1000.1.1.1", ""}) {
        EXPECT_EQ(parseDottedIpv4(text), std::nullopt) << text;
    }
}

TEST(LanInterface, RefusesCellularTunnelVpnAndContainerInterfaces) {
    // Case does not matter ("TAP1", "Tailscale0"), and a telling word counts in the middle of a
    // name as well: "eth-openvpn" is refused although "eth1" passes. An empty name is refused.
    const std::vector<std::pair<std::string, bool>> cases{
        {"en0", true},
        {"wlan0", true},
        {"eth1", true},
        {"wlp2s0", true},
        {"enp0s31f6", true},
        {"lo", true},
        {"br0", true},
        {"ap0", true},
        {"utun3", false},
        {"rmnet_data0", false},
        {"docker0", false},
        {"myvpn0", false},
        {"Tailscale0", false},
        {"pdp_ip0", false},
        {"wwan0", false},
        {"ccmni1", false},
        {"tun0", false},
        {"TAP1", false},
        {"ppp0", false},
        {"wg0", false},
        {"ipsec0", false},
        {"veth3a2b", false},
        {"home-WireGuard", false},
        {"eth-openvpn", false},
        {"usb-tunnel", false},
        {"ZeroTier One", false},
        {"hamachi", false},
        {"Cisco AnyConnect", false},
        {"", false},
    };
    for (const auto& [name, isLan] : cases) EXPECT_EQ(isLanInterface(name), isLan) << name;
}

}  // namespace
}  // namespace ulvox
