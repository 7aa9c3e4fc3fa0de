/*
 * Checks hotspot parameters from the single rules up to the whole object. The static checks for
 * network name, password, address and subnet come first, then the constructor, the private map and
 * the WebSocket address that build on such values. The constructor and the map reader must refuse
 * with one shared message, which does not tell which rule was broken, while a bad transfer token
 * has a message of its own. Tables of rows drive the rule and refusal tests, and a failing row
 * does not hide the rows after it where EXPECT is used.
 */
#include "ulvox_protocol/hotspot_parameters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "test_support/text_and_values.h"
#include "test_support/vectors.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox::hotspot_parameters_cases {
namespace {

using test::repeat;

constexpr const char* kInvalidParameters = "Invalid private hotspot parameters";
// 24 characters, with the '-' and '_' of the URL-safe Base64 alphabet at the end, so the accepted
// case covers both.
constexpr const char* kToken = "AbCdEfGhIjKlMnOpQrStUv-_";

// Each call builds a new object, so a test can change the map made from it without touching
// another test's values.
HotspotParameters valid() { return {"Ulvox 1234", "correct horse", "192.168.43.1", 8443}; }

TEST(HotspotRules, Ssid) {
    // The limit is 32 bytes, not characters: sixteen two-byte letters or eight four-byte emoji
    // fill it exactly. The NUL row passes its length because the literal alone would end at "a",
    // which is a valid name.
    const std::vector<std::pair<std::string, bool>> cases{
        {"a", true},
        {repeat("a", 32), true},
        {repeat("a", 33), false},
        {repeat("\xC3\xA9", 11), true},   // 22 bytes
        {repeat("\xC3\xA9", 16), true},   // 32 bytes
        {repeat("\xC3\xA9", 17), false},  // 34 bytes
        {repeat("\xF0\x9F\x93\xB6", 8), true},
        {"my network", true},
        {"", false},
        {"my\tnet", false},
        {"net\x7F", false},
        {"\x1F", false},
        {std::string("a\0b", 3), false},
        {"caf\xC3", false},
        {"\xFF", false},
    };
    for (const auto& [ssid, isValid] : cases) EXPECT_EQ(HotspotParameters::validSsid(ssid), isValid) << ssid;
}

TEST(HotspotRules, Password) {
    // Accepted lengths run from 8 to 63, and characters from space to '~'. Unlike the network
    // name, a password may not hold letters outside ASCII, even as valid UTF-8.
    const std::vector<std::pair<std::string, bool>> cases{
        {repeat("p", 7), false},
        {repeat("p", 8), true},
        {repeat("p", 63), true},
        {repeat("p", 64), false},
        {"correct horse", true},
        {" ~!\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}", true},
        {"pass w\xC3\xB6rd", false},
        {"password\n", false},
        {"pass\tword", false},
        {"password\x7F", false},
        {std::string("pass\0word", 9), false},
    };
    for (const auto& [password, isValid] : cases) {
        EXPECT_EQ(HotspotParameters::validPassword(password), isValid) << password;
    }
}

TEST(HotspotRules, Address) {
    // The accepted rows are private or link-local IPv4 addresses in plain dotted form. A leading
    // zero is refused because some parsers read such a part as octal, which would turn 043 into 35
    // and name another host.
    const std::vector<std::pair<std::string, bool>> cases{
        {"192.168.43.1", true},        {"10.0.0.1", true},       {"172.20.10.1", true},    {"169.254.1.1", true},
        {"192.168.043.1", false},      {"127.0.0.1", false},     {"8.8.8.8", false},       {"192.168.1.256", false},
        {"192.168.43.1%wlan0", false}, {"fd12::1", false},       {"::1", false},           {"", false},
        {"192.168.43", false},         {"1192.168.43.1", false}, {"192.168.43.1.", false},
    };
    for (const auto& [address, isValid] : cases) {
        EXPECT_EQ(HotspotParameters::isHotspotAddress(address), isValid) << address;
    }
}

TEST(HotspotRules, SameSubnet) {
    struct Case {
        const char* a;
        const char* b;
        // Signed and wide, so that rows can pass a negative prefix and one above 32.
        std::int64_t prefix;
        bool same;
    };
    // The prefix counts leading bits that must agree. 1 and 200 differ in the top bit of the last
    // part, so /24 matches and /25 does not. 172 is 10101100 and 169 is 10101001: five bits agree,
    // the sixth differs. Prefix 0 would match everything and is refused, as are 33 and -24.
    const std::vector<Case> cases{
        {"192.168.43.1", "192.168.43.200", 24, true},
        {"192.168.43.1", "192.168.43.200", 25, false},
        {"192.168.43.1", "192.168.43.200", 32, false},
        {"192.168.43.1", "192.168.43.1", 32, true},
        {"192.168.43.1", "192.168.43.200", 0, false},
        {"192.168.43.1", "192.168.43.200", 33, false},
        {"192.168.43.1", "192.168.43.200", -24, false},
        {"10.0.0.1", "10.255.0.1", 8, true},
        {"10.0.0.1", "10.255.0.1", 9, false},
        {"10.0.0.1", "10.127.0.1", 9, true},
        {"172.16.15.1", "172.16.0.1", 20, true},
        {"172.16.16.1", "172.16.0.1", 20, false},
        {"10.0.0.1", "192.168.0.1", 1, false},
        {"172.16.0.1", "169.254.0.1", 5, true},
        {"172.16.0.1", "169.254.0.1", 6, false},
        // Both must be hotspot addresses.
        {"8.8.8.8", "8.8.8.9", 24, false},
        {"127.0.0.1", "127.0.0.2", 24, false},
        {"192.168.043.1", "192.168.43.1", 24, false},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(HotspotParameters::sameSubnet(row.a, row.b, row.prefix), row.same)
            << row.a << " " << row.b << "/" << row.prefix;
    }
}

TEST(HotspotParametersTest, KeepsValidValues) {
    const auto parameters = valid();
    EXPECT_EQ(parameters.ssid(), "Ulvox 1234");
    EXPECT_EQ(parameters.password(), "correct horse");
    EXPECT_EQ(parameters.host(), "192.168.43.1");
    EXPECT_EQ(parameters.port(), 8443);
    // This line and the next take the two ends of the ranges: 8 and 63 characters for the
    // password, 1 and 65535 for the port.
    EXPECT_NO_THROW(HotspotParameters("n", repeat("x", 8), "10.0.0.1", 1));
    EXPECT_NO_THROW(HotspotParameters("n", repeat("x", 63), "10.0.0.1", 65535));
}

TEST(HotspotParametersTest, RefusesEveryBrokenRule) {
    struct Case {
        std::string ssid;
        std::string password;
        std::string host;
        // As wide as the constructor needs to see the bad numbers unaltered. Cut to 16 bits, -1
        // would turn into the valid port 65535, and both 65536 and 1 << 40 into 0.
        std::int64_t port;
    };
    // Each row breaks one value and keeps the other three valid, so the error can be traced to a
    // single rule.
    const std::vector<Case> cases{
        {"", "correct horse", "192.168.43.1", 8443},
        {"Ulvox\n", "correct horse", "192.168.43.1", 8443},
        {"Ulvox", "short", "192.168.43.1", 8443},
        {"Ulvox", "correct\thorse", "192.168.43.1", 8443},
        {"Ulvox", "correct horse", "8.8.8.8", 8443},
        {"Ulvox", "correct horse", "127.0.0.1", 8443},
        {"Ulvox", "correct horse", "fd12::1", 8443},
        {"Ulvox", "correct horse", "192.168.43.1", 0},
        {"Ulvox", "correct horse", "192.168.43.1", -1},
        {"Ulvox", "correct horse", "192.168.43.1", 65536},
        {"Ulvox", "correct horse", "192.168.43.1", std::int64_t{1} << 40},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.ssid + " " + row.password + " " + row.host + " " + std::to_string(row.port));
        test::expectError<FormatError>([&] { HotspotParameters(row.ssid, row.password, row.host, row.port); },
                                       kInvalidParameters);
    }
}

TEST(HotspotParametersTest, WritesAndReadsThePrivateMap) {
    const auto parameters = valid();
    const ValueMap expected{
        {"ssid", "Ulvox 1234"}, {"password", "correct horse"}, {"host", "192.168.43.1"}, {"port", 8443}};
    const auto map = parameters.toPrivateMap();
    // Equal sizes are required first because the loop below walks both maps in step and would
    // otherwise run past the end of the shorter one. Walking them like this also checks the order
    // of the entries.
    ASSERT_EQ(map.size(), expected.size());
    auto it = map.begin();
    for (const auto& [key, value] : expected) {
        EXPECT_EQ(it->first, key);
        EXPECT_EQ(it->second, value);
        ++it;
    }
    // The map is read back both directly and wrapped in a Value, since callers can pass either.
    EXPECT_EQ(HotspotParameters::fromPrivateMap(map), parameters);
    EXPECT_EQ(HotspotParameters::fromPrivateMap(Value(map)), parameters);
}

TEST(HotspotParametersTest, RefusesHostileMaps) {
    const auto with = [](std::string_view key, Value value) {
        auto map = valid().toPrivateMap();
        map.set(std::string(key), std::move(value));
        return Value(std::move(map));
    };
    const auto without = [](std::string_view key) {
        auto map = valid().toPrivateMap();
        map.erase(key);
        return Value(std::move(map));
    };
    const std::vector<std::pair<const char*, Value>> hostile{
        {"ssid missing", without("ssid")},
        {"password missing", without("password")},
        {"host missing", without("host")},
        {"port missing", without("port")},
        {"ssid as bytes", with("ssid", Bytes{'U', 'l', 'v'})},
        {"password null", with("password", nullptr)},
        {"host as integer", with("host", 3232246529)},
        {"host as list", with("host", ValueList{192, 168, 43, 1})},
        {"port as text", with("port", "8443")},
        {"port as real", with("port", 8443.0)},
        {"port as bool", with("port", true)},
        {"port out of range", with("port", 70000)},
        {"ssid too long", with("ssid", repeat("s", 33))},
        {"ssid not UTF-8", with("ssid", "\xC0\xAF")},
        {"password not ASCII", with("password", "p\xC3\xA4sswort")},
        {"host public", with("host", "1.1.1.1")},
        {"host with a zone", with("host", "192.168.43.1%wlan0")},
        {"host with a NUL", with("host", std::string("192.168.43.1\0x", 14))},
        {"an empty map", ValueMap{}},
        {"a list", ValueList{"Ulvox", "correct horse", "192.168.43.1", 8443}},
        {"null", nullptr},
    };
    for (const auto& row : hostile) {
        SCOPED_TRACE(row.first);
        test::expectError<FormatError>([&] { HotspotParameters::fromPrivateMap(row.second); }, kInvalidParameters);
    }
}

TEST(HotspotParametersTest, BuildsTheWebSocketAddressForASessionToken) {
    EXPECT_EQ(valid().websocket(kToken), std::string("ws://192.168.43.1:8443/ulvox/v1/") + kToken);
    const auto token = newToken();
    EXPECT_EQ(valid().websocket(token), "ws://192.168.43.1:8443/ulvox/v1/" + token);

    const std::string base(kToken);
    // A token has exactly 24 characters of the URL-safe alphabet, so '+', '/' and '=' are refused;
    // a '/' would also add a path segment. The row with the accented letter is 24 bytes long, so
    // the length alone does not catch it. The NUL is built with a count because appending the
    // literal would add nothing.
    for (const std::string& bad :
         {base.substr(0, 23), base + "A", std::string(), base.substr(0, 23) + "/", base.substr(0, 23) + "=",
          base.substr(0, 23) + "+", base.substr(0, 22) + "\xC3\xA9", base.substr(0, 23) + std::string(1, '\0')}) {
        SCOPED_TRACE(bad);
        test::expectError<FormatError>([&] { valid().websocket(bad); }, "Invalid hotspot transfer token");
    }
}

}  // namespace
}  // namespace ulvox::hotspot_parameters_cases
