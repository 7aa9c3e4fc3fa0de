// The browser monitor's description checks: fingerprints of complete
// descriptions and the cleaning of the monitor's own offer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/media/browser_monitor_description.h"

namespace ulvox::browser_monitor_description_cases {
namespace {

// Joins 32 copies of the pair with colons, the SDP form of a SHA-256 digest; the first copy takes
// no colon. The default AB therefore stands for 32 bytes of 0xAB, the value both tests compare
// with.
std::string fingerprintLine(const std::string& pair = "AB") {
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += i ? ":" + pair : pair;
    return "a=fingerprint:sha-256 " + hex;
}

const std::string kHost = "a=candidate:1 1 UDP 2122260223 192.168.1.20 50000 typ host";
const std::string kLoopback = "a=candidate:1 1 UDP 2122260223 127.0.0.1 50000 typ host";
const std::string kPublic = "a=candidate:2 1 UDP 2122260223 8.8.8.8 50001 typ host";
// The address is private but the type is srflx, so this candidate shows that a private address
// alone does not keep a candidate in the offer.
const std::string kReflexive = "a=candidate:3 1 UDP 1686052607 192.168.1.21 50002 typ srflx raddr 0.0.0.0 rport 0";

// The direction follows the side: an offer sends, an answer receives. The mid has to appear in the
// BUNDLE group given to head(), and the extra lines come last, each closed with CRLF.
std::string audioSection(bool offer, const std::vector<std::string>& extra, const std::string& mid = "0") {
    std::string out = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:" + mid + "\r\n" +
                      (offer ? "a=sendonly" : "a=recvonly") + "\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n";
    for (const auto& line : extra) out += line + "\r\n";
    return out;
}

std::string videoSection(bool offer, const std::vector<std::string>& extra) {
    // The std::string wrapper is needed because the other operand of the plus is a plain char
    // pointer, and two of those cannot be added.
    std::string out = std::string("m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n") +
                      (offer ? "a=sendonly" : "a=recvonly") + "\r\na=rtcp-mux\r\na=rtpmap:96 VP8/90000\r\n";
    for (const auto& line : extra) out += line + "\r\n";
    return out;
}

// An empty fingerprint leaves out the session-level line, so that a case can put fingerprints into
// the media sections instead.
std::string head(const std::string& bundle, const std::string& sessionFingerprint) {
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE " + bundle + "\r\n" +
           (sessionFingerprint.empty() ? "" : sessionFingerprint + "\r\n");
}

TEST(BrowserMonitorDescription, FindsTheOneFingerprintOfACompleteDescription) {
    const Bytes ab(32, 0xAB);
    struct Case {
        const char* name;
        std::string sdp;
        bool offer;
        bool video;
        bool found;
    };
    // Every case is an answer, so the sections are recvonly. One candidate in the audio section is
    // enough for both bundled sections, but a video section is refused when no video is expected.
    // Two fingerprint lines in one section are refused even though they are equal.
    const std::vector<Case> cases{
        {"session fingerprint", head("0", fingerprintLine()) + audioSection(false, {kHost}), false, false, true},
        {"upper and lower case alike", head("0", "") + audioSection(false, {fingerprintLine("ab"), kHost}), false,
         false, true},
        {"no candidate", head("0", fingerprintLine()) + audioSection(false, {}), false, false, false},
        {"two sections without video",
         head("0 1", fingerprintLine()) + audioSection(false, {kHost}) + videoSection(false, {}), false, false, false},
        {"two sections with video",
         head("0 1", fingerprintLine()) + audioSection(false, {kHost}) + videoSection(false, {}), false, true, true},
        {"sections under different fingerprints",
         head("0 1", "") + audioSection(false, {fingerprintLine(), kHost}) +
             videoSection(false, {fingerprintLine("CD")}),
         false, true, false},
        {"two fingerprints in one section",
         head("0", "") + audioSection(false, {fingerprintLine(), fingerprintLine(), kHost}), false, false, false},
        {"a short fingerprint", head("0", "a=fingerprint:sha-256 AB:CD") + audioSection(false, {kHost}), false, false,
         false},
        {"no fingerprint", head("0", "") + audioSection(false, {kHost}), false, false, false},
    };
    for (const Case& c : cases) {
        const auto found = BrowserMonitorDescription::fingerprint(c.sdp, c.offer, c.video);
        EXPECT_EQ(found.has_value(), c.found) << c.name;
        // The optional is read only when it holds a value; a mismatch with the table has been
        // reported just above.
        if (found && c.found) {
            EXPECT_EQ(*found, ab) << c.name;
        }
    }
}

TEST(BrowserMonitorDescription, AnOfferIsCleanedOfRefusedCandidatesWhenAPrivateOneRemains) {
    const std::string clean = head("0", fingerprintLine()) + audioSection(true, {kHost});
    const auto same = BrowserMonitorDescription::ownedOffer(clean, false);
    ASSERT_TRUE(same.has_value());
    // With nothing to remove, the offer must come back byte for byte.
    EXPECT_EQ(same->sdp, clean);

    const std::string dirty = head("0", fingerprintLine()) + audioSection(true, {kPublic, kHost, kReflexive});
    const auto cleaned = BrowserMonitorDescription::ownedOffer(dirty, false);
    ASSERT_TRUE(cleaned.has_value());
    EXPECT_EQ(cleaned->sdp.find("8.8.8.8"), std::string::npos);
    EXPECT_EQ(cleaned->sdp.find("srflx"), std::string::npos);
    EXPECT_NE(cleaned->sdp.find("192.168.1.20"), std::string::npos);
    EXPECT_EQ(cleaned->fingerprint, Bytes(32, 0xAB));

    // The first two have no private IPv4 host candidate left once the public one is gone: fd00::1
    // is a local address, but IPv6, and does not count. The last two keep kHost, so what has them
    // refused is the carriage return without a line feed, at the end or inside a line.
    const std::vector<std::string> refused{
        head("0", fingerprintLine()) + audioSection(true, {kPublic, kReflexive}),
        head("0", fingerprintLine()) + audioSection(true, {kPublic, "a=candidate:4 1 UDP 1 fd00::1 5 typ host"}),
        head("0", fingerprintLine()) + audioSection(true, {kPublic, kHost}) + "\r",
        head("0", fingerprintLine()) + audioSection(true, {kPublic, kHost + "\rx"}),
    };
    for (const auto& sdp : refused) EXPECT_FALSE(BrowserMonitorDescription::ownedOffer(sdp, false).has_value()) << sdp;
    // Loopback counts as a private IPv4 address.
    EXPECT_TRUE(BrowserMonitorDescription::ownedOffer(
                    head("0", fingerprintLine()) + audioSection(true, {kPublic, kLoopback}), false)
                    .has_value());
}

}  // namespace
}  // namespace ulvox::browser_monitor_description_cases
