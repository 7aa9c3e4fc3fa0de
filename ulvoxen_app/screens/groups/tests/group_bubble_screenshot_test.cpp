// Screenshots of the group message bubbles (written under Xvfb only,
// asserting nothing): every kind in three shots of the host list (texts,
// alerts, poll and photo), and the poll's close dialog after a failed close
// and its voters dialog, in each of the fixture's looks (phone and
// desktop width, dark, text scale 2, right to left with Arabic names).
#include <gtest/gtest.h>

#include <QDir>

#include <exception>
#include <memory>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/groups/group_poll_dialogs.h"
#include "ulvoxen_app/screens/groups/tests/group_bubble_page_fixture.h"

namespace ulvox {
namespace {

class GroupBubbleScreenshotTest : public test::GroupBubblePageFixture {};

TEST_F(GroupBubbleScreenshotTest, ScreenshotGroupBubbles) {
    QDir().mkpath(QString::fromUtf8(ULVOX_SCREENSHOT_DIR));
    const std::vector<std::pair<QString, QStringList>> shots{
        {QStringLiteral("texts"),
         {QStringLiteral("text-mention"), QStringLiteral("text-own"), QStringLiteral("text-failed"),
          QStringLiteral("express")}},
        {QStringLiteral("alerts"),
         {QStringLiteral("sos"), QStringLiteral("sos-resolved"), QStringLiteral("safety"), QStringLiteral("meeting")}},
        {QStringLiteral("poll_photo"), {QStringLiteral("poll"), QStringLiteral("photo")}},
    };
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        // A look whose catalogue is not built yet keeps the English texts;
        // its names and its direction still apply.
        try {
            m_texts = lookupAppLocalizations(LocaleCode::parse(QString::fromLatin1(look.locale)));
        } catch (const std::exception&) {
            m_texts = lookupAppLocalizations(LocaleCode::parse(u"en"));
        }
        const bool arabic = QString::fromLatin1(look.locale).startsWith(QStringLiteral("ar"));
        const auto all = kinds(arabic);
        for (const auto& [name, names] : shots) {
            loadKinds(all, look.size, names);
            saveScreenshot(QStringLiteral("group_bubbles_") + name + u'_' + QString::fromLatin1(look.name));
        }

        loadKinds(all, look.size, {QStringLiteral("poll")});
        auto close = std::make_unique<GroupPollCloseDialogModel>(
            [] { return true; },
            [](GroupPollCheck) -> QCoro::Task<void> {
                throw StateError("closed meanwhile");
                co_return;
            },
            m_texts);
        close->close();
        const auto closing = SharedResult<void>::fromTask(showGroupPollClose(navigator(), std::move(close)));
        saveScreenshot(QStringLiteral("group_poll_close_failed_") + QString::fromLatin1(look.name));
        navigator().pop();
        settleScreen();

        const auto group = test::bubbleGroup();
        const GroupPollView view{*GroupPoll::create({"Hut", "Lake"}, false), false, {{"ben", 1}, {"chiara", 1}}};
        auto voters = std::make_unique<GroupPollVotersModel>(
            [this, group, view] { return groupPollVotersContent(group.get(), view, 0, {}, {}, m_texts); });
        const auto listing = SharedResult<void>::fromTask(showGroupPollVoters(navigator(), std::move(voters)));
        saveScreenshot(QStringLiteral("group_poll_voters_") + QString::fromLatin1(look.name));
        navigator().pop();
        settleScreen();
    }
}

}  // namespace
}  // namespace ulvox
