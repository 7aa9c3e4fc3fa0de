// The pairing dialog: a verification-only request opens the page, others a
// dialog; a request withdrawn while the mismatch dialog is open closes that
// dialog, then its own route, each once, also under a page pushed later;
// the dropped outcome; closing by hand leaves the request pending.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QUrl>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/people/pairing_dialog.h"

namespace ulvox {
namespace {

class PairingDialogTest : public test::ScreenFixture {
protected:
    // The actions write into this fixture's list, so tests that run several rounds have to clear
    // it themselves. An empty list means that no answer reached the request.
    std::shared_ptr<PeerConnectionRequest> make(bool verificationOnly, bool anonymous = false) {
        PeerConnectionRequest::Fields fields;
        fields.anonymous = anonymous;
        fields.name = "Ana";
        fields.code = "042137";
        fields.verificationOnly = verificationOnly;
        auto record = [this](const char* name) {
            return [this, name]() -> QCoro::Task<void> {
                calls.emplace_back(name);
                co_return;
            };
        };
        return std::make_shared<PeerConnectionRequest>(
            fields, PeerConnectionRequest::Actions{record("accept"), record("reject"), record("block"),
                                                   record("reset"), record("verify")});
    }
    // Starts the dialog; `done` turns true when its call completes.
    void open(std::shared_ptr<PeerConnectionRequest> request) {
        // Filled before the dialog starts, since the dialog closes once its request is no longer
        // in this list.
        pending = std::vector<std::shared_ptr<PeerConnectionRequest>>{request};
        // The lambda is a temporary that is gone after this statement, while the coroutine goes on
        // waiting. It therefore captures nothing and takes what it needs as parameters, which are
        // copied into the coroutine frame.
        [](PairingDialogTest* self, std::shared_ptr<PeerConnectionRequest> shown) -> QCoro::Task<void> {
            co_await showPairingDialog(self->ui(), self->pending, shown);
            self->done = true;
        }(this, std::move(request));
        settleScreen();
    }
    std::size_t count(const std::string& entry) const {
        return static_cast<std::size_t>(std::count(routes.begin(), routes.end(), entry));
    }

    // Replacing the value with an empty list is how these tests withdraw a request; the dialog
    // reacts to the change.
    PendingConnectionRequests pending;
    std::vector<std::string> calls;
    bool done = false;
};

TEST_F(PairingDialogTest, AVerificationOnlyRequestOpensTheFullPage) {
    loadRoot({420, 800});
    open(make(true));
    EXPECT_EQ(routes.back(), "push VerificationPage.qml");
    EXPECT_TRUE(shows(QStringLiteral("verificationPage")));
    // The full page follows the same rule as the dialog: withdrawing the request must end the
    // awaited call.
    pending = std::vector<std::shared_ptr<PeerConnectionRequest>>{};
    settleScreen();
    EXPECT_TRUE(done);
}

TEST_F(PairingDialogTest, AWithdrawalClosesTheCardsDialogThenTheDialogEachOnceAlsoUnderALaterPage) {
    for (const bool pageAbove : {false, true}) {
        // The log is searched from its start, so entries from the first round could be taken for
        // this round's pops.
        routes.clear();
        calls.clear();
        done = false;
        loadRoot({420, 800});
        // Anonymous matters here: Block then asks for a confirmation, which gives the card an open
        // dialog of its own, where a plain request would be blocked at once.
        auto request = make(false, true);
        open(request);
        ASSERT_TRUE(shows(QStringLiteral("pairingDialog")));
        // Route ids have to be read while their route is on top; after the next push
        // currentRoute() names another one.
        const auto dialogRoute = navigator().currentRoute();
        // The anonymous block confirmation: a dialog the card owns.
        tap(QStringLiteral("conversation-block"));
        settleScreen();
        ASSERT_TRUE(shows(QStringLiteral("alertDialog")));
        const auto confirmRoute = navigator().currentRoute();
        if (pageAbove) {
            navigator().push(RouteKind::page,
                             QUrl(QStringLiteral("qrc:/qt-project.org/imports/Ulvoxen/Home/PlaceholderPage.qml")),
                             {{QStringLiteral("pageName"), QStringLiteral("Later")}});
            settleScreen();
        }
        pending = std::vector<std::shared_ptr<PeerConnectionRequest>>{};
        settleScreen();
        // The log holds entries such as "pop 7", so positions in it give the order of closing.
        // Both searches must succeed before the comparison, as a missing entry would yield end()
        // and make the order meaningless.
        const auto confirmPop = std::find(routes.begin(), routes.end(), "pop " + std::to_string(*confirmRoute));
        const auto dialogPop = std::find(routes.begin(), routes.end(), "pop " + std::to_string(*dialogRoute));
        ASSERT_NE(confirmPop, routes.end()) << pageAbove;
        ASSERT_NE(dialogPop, routes.end()) << pageAbove;
        EXPECT_LT(confirmPop, dialogPop);
        // The dialog can be closed both by the withdrawal and by its owner going away, and the two
        // together must still pop it only once.
        EXPECT_EQ(count("pop " + std::to_string(*confirmRoute)), 1u);
        EXPECT_EQ(count("pop " + std::to_string(*dialogRoute)), 1u);
        EXPECT_TRUE(calls.empty()) << "nothing blocked";
        EXPECT_TRUE(done) << pageAbove;
    }
}

TEST_F(PairingDialogTest, TheMismatchDialogOfAVerificationClosesFirstAndItsOutcomeIsDropped) {
    for (const bool pageAbove : {false, true}) {
        routes.clear();
        calls.clear();
        done = false;
        loadRoot({420, 800});
        open(make(true));
        const auto pageRoute = navigator().currentRoute();
        tap(QStringLiteral("verification-differ"));
        settleScreen();
        ASSERT_TRUE(shows(QStringLiteral("alertDialog")));
        const auto mismatchRoute = navigator().currentRoute();
        // If the mismatch dialog had no route of its own, both searches below would find the same
        // entry.
        ASSERT_NE(mismatchRoute, pageRoute);
        // Stays empty in the round without a page above, which skips the last check of that round.
        std::optional<Navigator::RouteId> later;
        if (pageAbove) {
            const auto pushed = navigator().push(
                RouteKind::page, QUrl(QStringLiteral("qrc:/qt-project.org/imports/Ulvoxen/Home/PlaceholderPage.qml")),
                {{QStringLiteral("pageName"), QStringLiteral("Later")}});
            later = pushed->id;
            settleScreen();
        }
        pending = std::vector<std::shared_ptr<PeerConnectionRequest>>{};
        settleScreen();
        const auto mismatchPop = std::find(routes.begin(), routes.end(), "pop " + std::to_string(*mismatchRoute));
        const auto pagePop = std::find(routes.begin(), routes.end(), "pop " + std::to_string(*pageRoute));
        ASSERT_NE(mismatchPop, routes.end()) << pageAbove;
        ASSERT_NE(pagePop, routes.end()) << pageAbove;
        EXPECT_LT(mismatchPop, pagePop) << "the mismatch dialog first";
        EXPECT_EQ(count("pop " + std::to_string(*mismatchRoute)), 1u);
        EXPECT_EQ(count("pop " + std::to_string(*pageRoute)), 1u);
        // A dismissal by the user counts as a reject, but this dialog was closed by the
        // withdrawal, so not even a reject may be recorded.
        EXPECT_TRUE(calls.empty()) << "the dismissed mismatch dialog's outcome is dropped";
        EXPECT_TRUE(done);
        // The two routes are taken out from beneath this page, so closing them must go by id and
        // not by popping whatever is on top.
        if (later) EXPECT_TRUE(navigator().contains(*later)) << "the later page stays";
    }
}

TEST_F(PairingDialogTest, ClosingTheDialogLeavesTheRequestPending) {
    loadRoot({420, 800});
    open(make(false));
    tap(QStringLiteral("pairingDialogClose"));
    settleScreen();
    EXPECT_TRUE(done);
    EXPECT_TRUE(calls.empty());
    // The call has ended, yet the list still holds its one request: closing is not an answer, and
    // the request can be shown again.
    EXPECT_EQ(pending.value().size(), 1u);
}

}  // namespace
}  // namespace ulvox
