// Returning kept state from a coroutine. QCoro 0.8's `co_return x;` moves out
// of a non-const lvalue `x` (its forwarding return_value always std::moves), so
// a coroutine that hands out a member cache or a map entry that way empties the
// state it keeps. The project's way is to return an explicit copy; these cases
// read the same state twice and the second read must still see it.
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <QString>

#include "test_support/async_test.h"

namespace ulvox {
namespace {

class CoroutineReturnTest : public test::AsyncTest {};

class CachedName {
public:
    // A copy: a plain `co_return m_name;` would move the cache out.
    QCoro::Task<QString> name() { co_return QString(m_name); }
    // The member converts to the task's type: the move would happen as well.
    QCoro::Task<std::optional<std::string>> label() { co_return std::optional<std::string>(m_label); }
    // An entry the map keeps, reached through a non-const reference.
    QCoro::Task<std::string> entry(int key) {
        auto& stored = m_entries[key];
        co_return std::as_const(stored);
    }

    QString m_name = QStringLiteral("a cached name long enough to live on the heap");
    std::string m_label = "a cached label long enough to live on the heap";
    std::map<int, std::string> m_entries{{1, "an entry long enough to live on the heap"}};
};

TEST_F(CoroutineReturnTest, ReturningKeptStateLeavesItInPlace) {
    CachedName cached;
    for (int read = 0; read < 2; ++read) {
        SCOPED_TRACE(read);
        EXPECT_EQ(run(cached.name()), QStringLiteral("a cached name long enough to live on the heap"));
        EXPECT_EQ(run(cached.label()), std::optional<std::string>("a cached label long enough to live on the heap"));
        EXPECT_EQ(run(cached.entry(1)), "an entry long enough to live on the heap");
    }
    EXPECT_EQ(cached.m_name, QStringLiteral("a cached name long enough to live on the heap"));
    EXPECT_EQ(cached.m_label, "a cached label long enough to live on the heap");
    EXPECT_EQ(cached.m_entries.at(1), "an entry long enough to live on the heap");
}

}  // namespace
}  // namespace ulvox
