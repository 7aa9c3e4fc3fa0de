// The storage failure cover: the content is covered and takes no taps while
// the contact policy cannot be read, the retry runs once at a time, and a
// successful load uncovers it.
#include <gtest/gtest.h>

#include <QCoroTask>
#include <QQuickItem>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/screens/people/contact_policy_attention.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"

namespace ulvox {
namespace {

class ContactPolicyAttentionTest : public test::ScreenFixture {};

TEST_F(ContactPolicyAttentionTest, TheCoverRetriesOnceAtATimeAndGoesAfterALoad) {
    load(moduleUrl("People", "ContactPolicyAttention.qml"), {420, 800});
    auto* controller = qobject_cast<ContactPolicyAttentionController*>(
        find(QStringLiteral("contactPolicyAttention"))->property("controller").value<QObject*>());
    ASSERT_NE(controller, nullptr);
    bool failed = true;
    int retries = 0;
    SharedResult<void> load;
    controller->attach([&failed] { return failed; },
                       [&retries, &load]() -> QCoro::Task<void> {
                           retries += 1;
                           const SharedResult<void> waiting = load;
                           co_await waiting;
                       },
                       test::englishTexts());
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("storageUnavailable")));
    tap(QStringLiteral("storageRetry"));
    settleScreen();
    EXPECT_TRUE(controller->retrying());
    EXPECT_FALSE(item(QStringLiteral("storageRetry"))->isEnabled());
    controller->retry();
    EXPECT_EQ(retries, 1);
    failed = false;
    load.complete();
    controller->refresh();
    settleScreen();
    EXPECT_FALSE(controller->retrying());
    EXPECT_FALSE(shows(QStringLiteral("storageUnavailable")));
}

}  // namespace
}  // namespace ulvox
