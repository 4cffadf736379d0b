/*
 * Tests a bounded channel split into a sender and a receiver. try_send never blocks and reports
 * full or closed, while try_recv, recv and recv_until take items in order and report timed_out or
 * closed. The channel ends for the receiver only once every sender copy has closed and the queue
 * is drained. Closing the receiver destroys queued items and makes senders see closed. The
 * threaded cases check that a waiting receiver is woken by an item, by its deadline, or by the
 * last sender going.
 */
#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace wren {
namespace {

using namespace std::chrono_literals;

TEST(Channel, SendNeverWaitsAndReportsAFullQueue) {
  // With capacity 2, the third send finds two items queued and is refused as full without waiting.
  // Taking one item frees a slot, so 4 is accepted and the order stays 1, 2, 4.
  auto [sender, receiver] = make_channel<int>(2);
  EXPECT_EQ(sender.try_send(1), TrySend::sent);
  EXPECT_EQ(sender.try_send(2), TrySend::sent);
  EXPECT_EQ(sender.try_send(3), TrySend::full);
  EXPECT_EQ(receiver.try_recv().value(), 1);
  EXPECT_EQ(sender.try_send(4), TrySend::sent);
  EXPECT_EQ(receiver.try_recv().value(), 2);
  EXPECT_EQ(receiver.try_recv().value(), 4);
  // An empty queue whose sender is still open answers timed_out from try_recv, not closed.
  EXPECT_EQ(receiver.try_recv().error(), RecvError::timed_out);
}

TEST(Channel, DroppingTheLastSenderClosesAfterWhatWasQueued) {
  auto [sender, receiver] = make_channel<int>(4);
  // The copy is a second open sender, so closing the first one does not end the channel.
  Sender<int> copy = sender;
  ASSERT_EQ(sender.try_send(7), TrySend::sent);
  sender.close();
  EXPECT_EQ(receiver.try_recv().value(), 7);
  EXPECT_EQ(receiver.try_recv().error(), RecvError::timed_out);  // a copy is still open
  copy.close();
  // With every sender closed and the queue empty, even the blocking recv returns closed at once.
  EXPECT_EQ(receiver.recv().error(), RecvError::closed);
  EXPECT_EQ(sender.try_send(8), TrySend::closed);
}

TEST(Channel, DroppingTheReceiverClosesForSendersAndDiscardsTheQueue) {
  auto [sender, receiver] = make_channel<std::shared_ptr<int>>(4);
  auto item = std::make_shared<int>(1);
  ASSERT_EQ(sender.try_send(item), TrySend::sent);
  // A use count of 2 shows the queue holds its own reference. After receiver.close it drops to 1,
  // so the queued item was destroyed rather than kept.
  EXPECT_EQ(item.use_count(), 2);
  receiver.close();
  EXPECT_EQ(item.use_count(), 1);
  EXPECT_EQ(sender.try_send(item), TrySend::closed);
}

TEST(Channel, ReceiveWaitsUntilTheDeadlineOrAnItem) {
  auto [sender, receiver] = make_channel<int>(1);
  // With no item queued, recv_until gives up with timed_out once its 5 ms deadline passes.
  EXPECT_EQ(receiver.recv_until(std::chrono::steady_clock::now() + 5ms).error(), RecvError::timed_out);
  std::thread later([&sender] {
    std::this_thread::sleep_for(10ms);
    (void)sender.try_send(5);
  });
  EXPECT_EQ(receiver.recv_until(std::chrono::steady_clock::now() + 60s).value(), 5);
  later.join();
}

// A send signals only a receiver that sleeps: no item of a fast stream may leave it asleep.
TEST(Channel, AReceiverKeepsUpWithAStreamFromAnotherThread) {
  auto [sender, receiver] = make_channel<int>(4);
  constexpr int count = 20000;
  // The sender moves into the producer, so the thread's end closes the last sender and the final
  // recv sees closed.
  std::thread producer([sender = std::move(sender)]() mutable {
    for (int i = 0; i < count; ++i) {
      while (sender.try_send(i) == TrySend::full) std::this_thread::yield();
      if (i % 1000 == 0) std::this_thread::sleep_for(1ms);  // let the receiver fall asleep now and then
    }
  });
  for (int i = 0; i < count; ++i) {
    // Alternating between recv and recv_until puts both waiting paths through the same fast
    // stream.
    auto item = i % 2 ? receiver.recv() : receiver.recv_until(std::chrono::steady_clock::now() + 60s);
    ASSERT_EQ(item.value(), i);
  }
  EXPECT_EQ(receiver.recv().error(), RecvError::closed);
  producer.join();
}

TEST(Channel, ReceiverWaitingForeverWakesWhenTheSenderGoes) {
  auto [sender, receiver] = make_channel<int>(1);
  std::thread closer([sender = std::move(sender)]() mutable {
    std::this_thread::sleep_for(10ms);
    sender.close();
  });
  EXPECT_EQ(receiver.recv().error(), RecvError::closed);
  closer.join();
}

// A default-constructed sender is not open and refuses sends as closed.
TEST(Channel, DefaultSenderBelongsToNoChannel) {
  Sender<int> sender;
  EXPECT_FALSE(sender.is_open());
  EXPECT_EQ(sender.try_send(1), TrySend::closed);
}

}  // namespace
}  // namespace wren
