/*
 * Tests Published<T>, which announces each set through an optional will-change Signal and hands
 * values to its subscribers, and Signal itself, whose connect returns a Subscription that
 * disconnects when reset. Subscribers may be added or removed while an emission runs, and a
 * Subscription may outlive its Signal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/Published.h"

using platform::Published;
using platform::Signal;

TEST(Published, AnnouncesBeforeStoringAndHandsNewSubscribersTheCurrentValue) {
  Signal<> willChange;
  Published<int> value(1, &willChange);
  std::vector<std::string> events;
  auto announcement =
      willChange.connect([&] { events.push_back("will " + std::to_string(value.get())); });
  // subscribe calls the handler at once with the current value, giving "value 1 while 1".
  auto stream = value.subscribe([&](const int& v) {
    events.push_back("value " + std::to_string(v) + " while " + std::to_string(value.get()));
  });
  // Each set first fires willChange while get() still returns the old value, then hands
  // subscribers the new value before it is stored: "will 1", then "value 2 while 1".
  value.set(2);
  value.set(2);  // an equal value still announces
  EXPECT_EQ(value.get(), 2);
  // The second set(2) still yields "will 2" and a subscriber call, now reading 2 through get().
  EXPECT_EQ(events, (std::vector<std::string>{"value 1 while 1", "will 1", "value 2 while 1",
                                              "will 2", "value 2 while 2"}));
}

TEST(Signal, SubscriptionsEndWithTheirHandleAndMayChangeDuringEmission) {
  Signal<int> signal;
  std::vector<std::string> calls;
  platform::Subscription second;
  platform::Subscription late;
  auto first = signal.connect([&](const int& v) {
    calls.push_back("first " + std::to_string(v));
    // In emission 1, `first` drops `second` before it is reached and connects `late`, which is not
    // called until emission 2.
    second.reset();  // removed during the emission: not called any more
    if (!late.isActive())
      late = signal.connect([&](const int& w) { calls.push_back("late " + std::to_string(w)); });
  });
  second = signal.connect([&](const int&) { calls.push_back("second"); });
  signal.emit(1);
  signal.emit(2);
  EXPECT_EQ(calls, (std::vector<std::string>{"first 1", "first 2", "late 2"}));
  first.reset();
  late.reset();
  EXPECT_EQ(signal.subscriberCount(), 0u);
}

TEST(Signal, SubscriptionMayOutliveTheSignal) {
  platform::Subscription subscription;
  {
    Signal<> signal;
    // The signal is destroyed at the end of this scope while `subscription` is still connected to
    // it.
    subscription = signal.connect([] {});
  }
  subscription.reset();  // nothing left to detach from; must not touch freed memory
  SUCCEED();
}
