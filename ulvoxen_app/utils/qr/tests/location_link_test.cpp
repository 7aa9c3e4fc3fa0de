// Opening a shared location: the "geo:" address the launcher is asked
// about, and what the answer is when it cannot open it, opens it, declines
// or fails.
#include "ulvoxen_app/utils/qr/location_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/area/shared_location.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

// Stands in for the platform's launcher: it keeps each address it is given as text and answers at
// once from the flags, which a test sets before the call. The defaults describe a launch that
// succeeds.
class RecordingLauncher final : public UrlLauncher {
public:
    SharedResult<bool> canLaunch(const QUrl& url) override {
        asked.push_back(url.toString().toStdString());
        return SharedResult<bool>::completed(can);
    }
    SharedResult<bool> launch(const QUrl& url) override {
        // Kept before the failure check, so a launch that fails is still recorded as tried.
        launched.push_back(url.toString().toStdString());
        if (fails) return SharedResult<bool>::failed(StateError("No launcher"));
        return SharedResult<bool>::completed(opens);
    }
    bool can = true;
    bool opens = true;
    bool fails = false;
    std::vector<std::string> asked;
    std::vector<std::string> launched;
};

class LocationLinkTest : public test::AsyncTest {};

TEST_F(LocationLinkTest, TheAddressHasSevenDecimalsAndTheAccuracyWhenKnown) {
    struct Case {
        SharedLocation location;
        const char* url;
    };
    // Coordinates are whole numbers of ten-millionths of a degree: 488584000 becomes 48.8584000.
    // The last case holds two edges: -1 keeps its minus sign though its whole part is 0, and an
    // accuracy of 0 is still written as u=0, unlike the first case, which has none.
    const Case cases[] = {
        {SharedLocation(488584000, 22945000), "geo:48.8584000,2.2945000"},
        {SharedLocation(-338688000, 1512093000, 12), "geo:-33.8688000,151.2093000;u=12"},
        {SharedLocation(-1, -1800000000, 0), "geo:-0.0000001,-180.0000000;u=0"},
    };
    for (const Case& c : cases) {
        RecordingLauncher launcher;
        EXPECT_TRUE(run(openLocationPoint(c.location, launcher))) << c.url;
        EXPECT_EQ(launcher.asked, std::vector<std::string>{c.url});
        EXPECT_EQ(launcher.launched, std::vector<std::string>{c.url});
    }
}

TEST_F(LocationLinkTest, TheAnswerFollowsTheLauncher) {
    struct Case {
        const char* name;
        bool can;
        bool opens;
        bool answer;
        std::size_t launches;
    };
    // When canLaunch says no, launch must not be called at all, hence 0 launches. A declined
    // launch gives the same false answer but counts 1.
    const Case cases[] = {
        {"no application for it", false, true, false, 0},
        {"opened", true, true, true, 1},
        {"the application declined", true, false, false, 1},
    };
    for (const Case& c : cases) {
        RecordingLauncher launcher;
        launcher.can = c.can;
        launcher.opens = c.opens;
        EXPECT_EQ(run(openLocationPoint(SharedLocation(1, 2), launcher)), c.answer) << c.name;
        EXPECT_EQ(launcher.launched.size(), c.launches) << c.name;
    }
    // An error from the launcher reaches the caller as an error, not as a false answer.
    RecordingLauncher failing;
    failing.fails = true;
    test::expectError<StateError>([&] { run(openLocationPoint(SharedLocation(1, 2), failing)); }, "No launcher");
}

}  // namespace
}  // namespace ulvox
