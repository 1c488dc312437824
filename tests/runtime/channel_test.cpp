/*
 * Tests the channel from make_channel. A Sender can be copied, items come out in send order, and
 * recv yields nullopt only after every sender is gone and the queue is drained. send fails once
 * the receiver is gone, and recv_for reports Timeout, Item or Closed.
 */
#include "runtime/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace velamor {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAndClosesAfterQueuedItemsWhenLastSenderGoes) {
  auto [tx, rx] = make_channel<int>();
  {
    Sender<int> copy = tx;
    EXPECT_TRUE(copy.send(1));
    EXPECT_TRUE(tx.send(2));
  }
  EXPECT_TRUE(tx.send(3));
  { auto drop = std::move(tx); }
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = make_channel<std::string>();
  { auto drop = std::move(rx); }
  EXPECT_FALSE(tx.send("lost"));
}

TEST(Channel, RecvForTimesOutThenSeesItemThenClosed) {
  auto [tx, rx] = make_channel<int>();
  int out = 0;
  EXPECT_EQ(rx.recv_for(20ms, out), RecvStatus::Timeout);
  // The producer owns the only sender, so once it ends and is joined, the channel reads as Closed.
  std::thread producer([tx = std::move(tx)] {
    std::this_thread::sleep_for(10ms);
    tx.send(7);
  });
  EXPECT_EQ(rx.recv_for(5s, out), RecvStatus::Item);
  EXPECT_EQ(out, 7);
  producer.join();
  EXPECT_EQ(rx.recv_for(5s, out), RecvStatus::Closed);
}

TEST(Channel, ManySendersNoItemLost) {
  auto [tx, rx] = make_channel<int>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([tx, t] {
      for (int i = 0; i < 1000; ++i) tx.send(t * 1000 + i);
    });
  }
  { auto drop = std::move(tx); }
  std::vector<int> last(8, -1);
  int count = 0;
  while (auto v = rx.recv()) {
    // Values are t * 1000 + i with i below 1000, so dividing by 1000 gives back the sending
    // thread.
    int t = *v / 1000;
    EXPECT_GT(*v, last[t]);  // per-sender order is kept
    last[t] = *v;
    ++count;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, 8000);
}

}  // namespace
}  // namespace velamor
