// The quick-message picker as the conversation opens it: when the
// application quits with the picker open, its navigator unmounts and no
// event-loop turn follows, so the picker's wait ends right there and its
// controller goes after the dialog's items.
#include "ulvoxen_app/screens/conversation/express_picker.h"

#include <gtest/gtest.h>

#include <optional>

#include <QCoreApplication>
#include <QCoroTask>
#include <QEvent>
#include <QPointer>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_async/async_errors.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"

namespace ulvox {
namespace {

class ExpressPickerDialogTest : public test::ScreenFixture {};

TEST_F(ExpressPickerDialogTest, ThePickerEndsAtOnceWhenTheNavigatorGoesAndItsControllerAfterTheDialog) {
    loadRoot({420, 760});
    const auto picking = SharedResult<std::optional<ExpressMessage>>::fromTask(
        showExpressPicker(ui(), test::englishTexts(), timers, QStringLiteral("Ana Lee")));
    settleScreen();
    QObject* picker = find(QStringLiteral("expressPicker"));
    ASSERT_NE(picker, nullptr);
    const QPointer<QObject> controller = picker->property("controller").value<QObject*>();
    ASSERT_FALSE(controller.isNull());
    EXPECT_EQ(navigator().waitingRoutes(), 1u) << "the picker's wait is one the navigator ends";

    navigator().setMounted(false);
    ASSERT_TRUE(picking.isFinished()) << "the picker waited for a turn that never comes";
    EXPECT_THROW(std::rethrow_exception(picking.error()), OperationCancelled);
    EXPECT_EQ(navigator().waitingRoutes(), 0u);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(controller.isNull()) << "the picker's controller outlives its navigator";
}

}  // namespace
}  // namespace ulvox
