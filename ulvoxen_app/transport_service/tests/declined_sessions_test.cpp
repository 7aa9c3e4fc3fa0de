// The sessions the user declined. A declined session that closes while its
// pairing is no longer the current one is never taken off the record; the
// allocator may hand its block to the next session, and a record kept by
// address took that newcomer for declined: its events were ignored and its
// verification counted as cancelled.
#include <gtest/gtest.h>

#include <cstddef>
#include <new>

#include <QObject>

#include "ulvoxen_app/transport_service/contacts/declined_sessions.h"

namespace ulvox {
namespace {

TEST(DeclinedSessionsTest, RemembersEachDeclinedSessionWhileItLivesUntilErased) {
    QObject declined;
    QObject other;
    DeclinedSessions sessions;
    EXPECT_FALSE(sessions.contains(&declined));
    EXPECT_FALSE(sessions.contains(nullptr));
    sessions.insert(declined);
    sessions.insert(declined);
    EXPECT_TRUE(sessions.contains(&declined));
    EXPECT_FALSE(sessions.contains(&other)) << "a session never declined passed for declined";
    sessions.erase(&declined);
    EXPECT_FALSE(sessions.contains(&declined)) << "an erased session still passed for declined";
}

TEST(DeclinedSessionsTest, ASessionMadeAtTheAddressOfADeclinedOneThatWentIsNotDeclined) {
    // The losing order, made certain: the successor is built in the very
    // storage of the declined session that went without being erased.
    alignas(QObject) std::byte storage[sizeof(QObject)];
    DeclinedSessions sessions;
    auto* gone = new (storage) QObject;
    sessions.insert(*gone);
    ASSERT_TRUE(sessions.contains(gone));
    gone->~QObject();
    auto* successor = new (storage) QObject;
    EXPECT_FALSE(sessions.contains(successor)) << "the successor passed for declined";
    sessions.insert(*successor);
    EXPECT_TRUE(sessions.contains(successor)) << "the successor's own decline was not kept";
    successor->~QObject();
}

}  // namespace
}  // namespace ulvox
