// Two small helpers over reactive value cells (Qt's bindable properties):
//  - observe(cell, callback): calls back with the new value on every later
//    change of the cell, never with the value it holds when the
//    subscription starts; answers the function that ends the subscription;
//  - replaceWith(listCell, items): gives a list cell a new list holding the
//    items, in one change.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QBindable>
#include <QPropertyNotifier>

namespace ulvox {

// The callback runs from the write that changed the cell, not from a
// binding's evaluation, so the cells it reads become dependencies of nothing
// (unless a binding writes the cell while it evaluates, which bindings must
// not do).
template <typename T, typename Callback>
std::function<void()> observe(QBindable<T> cell, Callback callback) {
    auto subscription = std::make_shared<std::optional<QPropertyNotifier>>();
    // A notifier, unlike a subscription, is not called with the present
    // value: that is the first notification, which observers skip.
    subscription->emplace(cell.addNotifier([cell, callback = std::move(callback)]() mutable {
        callback(cell.value());
    }));
    return [subscription] { subscription->reset(); };
}

template <typename List, typename Items>
void replaceWith(QBindable<List> cell, const Items& items) {
    List list;
    for (const auto& item : items) list.push_back(item);
    cell.setValue(list);
}

}  // namespace ulvox
