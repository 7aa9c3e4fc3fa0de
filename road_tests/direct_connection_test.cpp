// The bed's record of what its users answered on direct sessions. A
// session that closes while the bed answers may be followed by a new one
// at the very same address (the allocator hands the freed block out
// again); the newcomer still waits for its user's answer, and a record kept
// by address took it for answered: its code was never consented to and the
// bed waited out its limit.
#include <gtest/gtest.h>

#include <cstddef>
#include <new>

#include <QObject>

#include "ulvoxen_app/transport_service/testing/bed/direct_connection.h"

namespace ulvox {
namespace {

TEST(DirectAnswersTest, EachObjectIsAnsweredOnceWhileItLives) {
    QObject session;
    QObject request;
    DirectAnswers answered;
    EXPECT_TRUE(answered.first(session));
    EXPECT_TRUE(answered.first(request));
    EXPECT_FALSE(answered.first(session)) << "a session answered twice";
    EXPECT_FALSE(answered.first(request)) << "a request answered twice";
}

TEST(DirectAnswersTest, AnObjectMadeAtTheAddressOfOneThatWentIsAnsweredInItsTurn) {
    // The losing order, made certain: the successor is built in the very
    // storage of the answered object that went.
    alignas(QObject) std::byte storage[sizeof(QObject)];
    DirectAnswers answered;
    auto* gone = new (storage) QObject;
    ASSERT_TRUE(answered.first(*gone));
    gone->~QObject();
    auto* successor = new (storage) QObject;
    EXPECT_TRUE(answered.first(*successor)) << "the successor passed for answered";
    EXPECT_FALSE(answered.first(*successor));
    successor->~QObject();
}

}  // namespace
}  // namespace ulvox
