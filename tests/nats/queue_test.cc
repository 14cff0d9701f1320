/*
 * Checks the chunked item queue and the byte buffer for outgoing writes. Both keep their contents
 * in linked chunks, recycle emptied ones as spares, and share limits, close, wake and
 * cancellation. Readers of the buffer first gather slices and then consume some or all of those
 * bytes; the tests break that pairing on purpose with a reset or a second reader. Threads and
 * tasks are joined before their results are read. The last test puts many writers and one reader
 * to work together and verifies the resulting stream frame by frame.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "nats/concurrent_queue.h"
#include "nats/message.h"
#include "nats/write_buffer.h"
#include "support/wait.h"

namespace qv::nats {
namespace {

using namespace std::chrono_literals;
using platform::Timeout;

constexpr size_t kMiB = 1 << 20;

std::string drain(ConcurrentWriteBuffer& b) {
  std::string out;
  // Asks for the amount first, because gathering from an empty open buffer would wait. The slices
  // are copied out before consuming, which may hand their chunks back for reuse.
  while (b.itemsAvailable() > 0) {
    auto g = b.gatherReadSlices();
    EXPECT_TRUE(g);
    for (size_t i = 0; i < g->count; ++i) out.append(static_cast<char*>(g->slices[i].iov_base), g->slices[i].iov_len);
    EXPECT_TRUE(g->consume(g->total_bytes));
  }
  return out;
}

TEST(ConcurrentQueue, ChunksAreReusedAfterTheyEmpty) {
  ConcurrentQueue<int, 1024> q;
  for (int i = 0; i < 1025; ++i) ASSERT_TRUE(q.push(i));
  // 1025 items are one more than a chunk holds, so a second chunk is made.
  EXPECT_EQ(q.totalChunks(), 2u);
  for (int i = 0; i < 1025; ++i) ASSERT_EQ(*q.pop(Timeout::after(0ms)), i);
  // The first chunk is empty and set aside; the second remains in place with one slot used.
  EXPECT_EQ(q.pooledChunks(), 1u);
  // 1023 items fill up the second chunk and the last one takes the spare, so the total stays at
  // two.
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(q.push(i));
  EXPECT_EQ(q.totalChunks(), 2u);
  EXPECT_EQ(q.pooledChunks(), 0u);
}

TEST(ConcurrentQueue, TimeoutWakeAndClose) {
  ConcurrentQueue<int, 4> q;
  auto start = platform::MonoClock::now();
  EXPECT_EQ(q.pop(Timeout::after(10ms)).error(), Error::Timeout);
  EXPECT_GE(platform::MonoClock::now() - start, 10ms);

  q.wake();  // remembered by the next pop on an empty queue
  start = platform::MonoClock::now();
  // This pop has no time limit, so it is the remembered wake that ends it, reported as Timeout.
  EXPECT_EQ(q.pop().error(), Error::Timeout);
  EXPECT_LT(platform::MonoClock::now() - start, 1s);
  EXPECT_EQ(q.pop(Timeout::after(5ms)).error(), Error::Timeout);

  // A blocked pop without time limit ends with a push, a wake or a close.
  for (int how = 0; how < 3; ++how) {
    // Filled by the thread and read only after the join.
    std::optional<Result<int>> got;
    std::thread t([&] { got.emplace(q.pop()); });
    // Gives the pop time to block. If the thread is late the results are still the same, as an
    // item, a wake or a close is noticed by a later pop too.
    std::this_thread::sleep_for(5ms);
    if (how == 0) {
      ASSERT_TRUE(q.push(7));
    } else if (how == 1) {
      q.wake();
    } else {
      q.close();
    }
    t.join();
    if (how == 0) {
      EXPECT_EQ(**got, 7);
    } else {
      EXPECT_EQ(got->error(), how == 1 ? Error::Timeout : Error::Closed);
    }
  }

  ConcurrentQueue<int, 2> closed;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(closed.push(i));
  closed.close();
  // Closing stops pushes at once, but the three queued items can still be taken; Closed is
  // reported to poppers only after them.
  EXPECT_EQ(closed.push(9).error(), Error::Closed);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*closed.pop(), i);
  EXPECT_EQ(closed.pop().error(), Error::Closed);
}

TEST(ConcurrentQueue, BatchPopKeepsOrderAndEverySleeperWakes) {
  ConcurrentQueue<int, 4> q;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(q.push(i));
  int out[8];
  ASSERT_EQ(*q.popBatch(out, 8), 8u);  // across chunk boundaries
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], i);
  // A batch returns what is there, here 2 of 8, without waiting to be filled.
  ASSERT_EQ(*q.popBatch(out, 8), 2u);
  EXPECT_EQ(out[0], 8);
  EXPECT_EQ(q.popBatch(out, 8, Timeout::after(1ms)).error(), Error::Timeout);

  // Pushes in a burst send one wake-up; the popper that takes one item must
  // pass it on, or the other sleepers would wait with items queued.
  constexpr int kPoppers = 4;
  std::atomic<int> got{0};
  std::vector<std::thread> poppers;
  for (int i = 0; i < kPoppers; ++i) {
    poppers.emplace_back([&] {
      if (q.pop()) ++got;
    });
  }
  // Lets the poppers fall asleep first, since the burst is meant to meet sleepers.
  std::this_thread::sleep_for(20ms);
  for (int i = 0; i < kPoppers; ++i) ASSERT_TRUE(q.push(i));
  EXPECT_TRUE(qv::testing::waitUntil([&] { return got.load() == kPoppers; }));
  q.close();  // frees a popper left asleep, so the test ends either way
  for (auto& t : poppers) t.join();
}

TEST(ConcurrentQueue, ItemLimitsAndLeftoverMessagesAreReleased) {
  // As these tests use them, the four settings are the spare chunks kept, the chunk limit, the
  // byte limit and whether that limit is soft; 0 means no limit for the middle two. Here two ints
  // fit.
  ConcurrentQueue<int, 8> hard(QueueConfig{8, 0, 2 * sizeof(int), false});
  ASSERT_TRUE(hard.push(1));
  ASSERT_TRUE(hard.push(2));
  EXPECT_EQ(hard.push(3).error(), Error::OutOfMemory);
  // A batch stops at the limit and leaves the rest where it was.
  ConcurrentQueue<MessagePtr, 8> hard_batch(QueueConfig{8, 0, 2 * sizeof(MessagePtr), false});
  auto batch_pool = MessagePool::create(10, kMiB);
  MessagePtr batch[3];
  for (auto& m : batch) m = std::move(*batch_pool->acquire());
  Message* third = batch[2].get();
  // A starting value the call could not produce for three items, which shows that the count is
  // written on failure too.
  size_t pushed = 9;
  EXPECT_EQ(hard_batch.pushBatch(batch, 3, pushed).error(), Error::OutOfMemory);
  EXPECT_EQ(pushed, 2u);
  // The message that did not fit still belongs to the caller, so it can be pushed again later.
  EXPECT_EQ(batch[2].get(), third);
  EXPECT_EQ(hard_batch.size(), 2u);
  // One slot per chunk and one chunk allowed, so the second item would need a chunk beyond the
  // limit.
  ConcurrentQueue<int, 1> limited(QueueConfig{0, 1, 0, false});
  ASSERT_TRUE(limited.push(1));
  EXPECT_EQ(limited.push(2).error(), Error::ChunkLimitExceeded);
  EXPECT_EQ(limited.size(), 1u);

  auto pool = MessagePool::create(10, kMiB);
  {
    // Destroying the queue with messages inside must release them, which returns all three to the
    // pool.
    ConcurrentQueue<MessagePtr, 1024> q;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.push(std::move(*pool->acquire())));
  }
  EXPECT_EQ(pool->idleCount(), 3u);
}

TEST(ConcurrentQueue, CancelledPopEndsWithCanceled) {
  ConcurrentQueue<int, 4> q;
  std::optional<Result<int>> got;
  platform::Task t = platform::Task::spawn([&] { got.emplace(q.pop()); });
  std::this_thread::sleep_for(5ms);
  // Waits for the task to end, so the result is set when it is read below.
  t.cancelAndAwait();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error(), Error::Canceled);
}

TEST(WriteBuffer, SoftAndHardLimits) {
  ConcurrentWriteBuffer soft(QueueConfig{8, 0, 8 * kMiB, true});
  ASSERT_TRUE(soft.append(std::string(8 * kMiB - 10, 'a')));
  // 10 bytes are free, so 11 are refused without a trace and the following 10 fit exactly.
  EXPECT_EQ(soft.append(std::string(11, 'b')).error(), Error::NoSpace);
  ASSERT_TRUE(soft.append(std::string(10, 'c')));
  EXPECT_EQ(soft.append("x").error(), Error::NoSpace);
  // Unmetered bytes go in even when the buffer is full, taking it 6 bytes above the limit.
  ASSERT_TRUE(soft.appendUnmetered("PING\r\n"));
  EXPECT_EQ(soft.itemsAvailable(), 8 * kMiB + 6);

  ConcurrentWriteBuffer empty_soft(QueueConfig{8, 0, 8 * kMiB, true});
  // A soft limit lets one oversized append into an empty buffer; otherwise such a frame could not
  // be sent however long its writer waited.
  EXPECT_TRUE(empty_soft.append(std::string(9 * kMiB, 'a')));

  ConcurrentWriteBuffer hard(QueueConfig{8, 0, 8 * kMiB, false});
  // A hard limit makes no such exception, and it reports OutOfMemory where the soft one reports
  // NoSpace.
  EXPECT_EQ(hard.append(std::string(9 * kMiB, 'a')).error(), Error::OutOfMemory);
  EXPECT_EQ(hard.itemsAvailable(), 0u);
  ASSERT_TRUE(hard.append(std::string(8 * kMiB, 'a')));
  EXPECT_EQ(hard.appendMany("P", "", "\r\n").error(), Error::OutOfMemory);
}

TEST(WriteBuffer, FailedAppendLeavesNoBytes) {
  ConcurrentWriteBuffer b(QueueConfig{8, 2, 0, false});
  ASSERT_TRUE(b.append("head"));
  // Needs three more chunks; only one may be made, and it is given back.
  EXPECT_EQ(b.appendMany(std::string(2 * kWriteChunkSize, 'x'), "y", "z").error(), Error::ChunkLimitExceeded);
  EXPECT_EQ(b.pooledChunks(), 1u);
  // The partial write is undone down to the 4 bytes of "head", so "tail" follows it directly with
  // nothing in between.
  EXPECT_EQ(b.itemsAvailable(), 4u);
  EXPECT_EQ(b.linkedChunks(), 1u);
  ASSERT_TRUE(b.append("tail"));
  EXPECT_TRUE(drain(b) == "headtail");

  b.close();
  EXPECT_EQ(b.append("x").error(), Error::Closed);
  EXPECT_EQ(b.itemsAvailable(), 0u);
}

TEST(WriteBuffer, GatherConsumeAndChunkRecycling) {
  ConcurrentWriteBuffer b(QueueConfig{8, 0, 0, false});
  std::string all;
  // A letter of its own for each chunk, so the first byte of a slice tells which chunk it is.
  for (int i = 0; i < 20; ++i) all += std::string(kWriteChunkSize, static_cast<char>('a' + i));
  ASSERT_TRUE(b.append(all));
  EXPECT_EQ(b.totalChunks(), 20u);

  auto g = b.gatherReadSlices();
  ASSERT_TRUE(g);
  // One gather covers at most 16 slices, although 20 chunks are filled.
  EXPECT_EQ(g->count, 16u);
  EXPECT_EQ(g->total_bytes, 16 * kWriteChunkSize);
  // The socket took part of it: the rest stays at the front, mid-chunk.
  ASSERT_TRUE(g->consume(3 * kWriteChunkSize + 5));
  // Chunks a, b and c were read in full and became spares; d lost 5 bytes and stays in front.
  EXPECT_EQ(b.pooledChunks(), 3u);
  auto g2 = b.gatherReadSlices();
  ASSERT_TRUE(g2);
  EXPECT_EQ(static_cast<char*>(g2->slices[0].iov_base)[0], 'd');
  EXPECT_EQ(g2->slices[0].iov_len, kWriteChunkSize - 5);
  EXPECT_EQ(g2->count, 16u);
  ASSERT_TRUE(g2->consume(g2->total_bytes));
  // 19 chunks left the buffer: 8 kept as spares, the rest freed.
  EXPECT_EQ(b.pooledChunks(), 8u);
  // Eight spares plus the one chunk still linked.
  EXPECT_EQ(b.totalChunks(), 9u);

  // A partly filled tail is gathered last; bytes added meanwhile come next.
  auto g3 = b.gatherReadSlices();
  ASSERT_TRUE(g3);
  EXPECT_EQ(g3->total_bytes, kWriteChunkSize);
  ASSERT_TRUE(g3->consume(g3->total_bytes));
  ASSERT_TRUE(b.append("abc"));
  ASSERT_TRUE(b.append("de"));
  EXPECT_EQ(drain(b), "abcde");
  // A fully read tail that is not sealed stays for further appends.
  EXPECT_EQ(b.linkedChunks(), 1u);
}

TEST(WriteBuffer, ResetAndSecondConsumerAreDetected) {
  ConcurrentWriteBuffer b;
  ASSERT_TRUE(b.append("hello"));
  auto g = b.gatherReadSlices();
  ASSERT_TRUE(g);
  b.reset();
  // The gathered bytes are gone after a reset, so consuming them must fail instead of moving the
  // front of the new contents.
  EXPECT_EQ(g->consume(5).error(), Error::BufferReset);
  EXPECT_EQ(b.itemsAvailable(), 0u);
  EXPECT_EQ(b.resetId(), 1u);

  ASSERT_TRUE(b.append("world"));
  auto first = b.gatherReadSlices();
  auto second = b.gatherReadSlices();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->consume(2));
  // Both gathers began at the same place. Once the first has consumed 2 bytes, the second is out
  // of date, and accepting it would drop bytes not yet written.
  EXPECT_EQ(second->consume(2).error(), Error::ConcurrentConsumer);
  EXPECT_EQ(drain(b), "rld");

  // Reset reopens a closed buffer.
  b.close();
  EXPECT_EQ(b.gatherReadSlices().error(), Error::Closed);
  b.reset();
  EXPECT_TRUE(b.append("again"));
  b.wake();
  EXPECT_TRUE(b.gatherReadSlices());  // bytes win over a wake
}

TEST(WriteBuffer, MoveToBufferRelinksChunks) {
  ConcurrentWriteBuffer source(QueueConfig{8, 0, 8 * kMiB, false});
  ConcurrentWriteBuffer destination(QueueConfig{8, 0, 8 * kMiB, true});
  // Half a chunk, so the destination has a tail with free room when the other chunks are linked
  // behind it.
  ASSERT_TRUE(destination.append(std::string(kWriteChunkSize / 2, 'h')));
  ASSERT_TRUE(source.moveToBuffer(destination));  // empty source: nothing
  EXPECT_EQ(destination.linkedChunks(), 1u);

  ASSERT_TRUE(source.append(std::string(2 * kWriteChunkSize + 100, 's')));
  auto moved = source.chunksForTest();
  ASSERT_EQ(moved.size(), 3u);
  ASSERT_TRUE(source.moveToBuffer(destination));
  EXPECT_EQ(source.itemsAvailable(), 0u);
  EXPECT_EQ(source.totalChunks(), 0u);
  auto after = destination.chunksForTest();
  ASSERT_EQ(after.size(), 4u);
  // The half-full chunk is sealed: later bytes written into its free half would be read before the
  // moved ones.
  EXPECT_TRUE(after[0].is_sealed);
  EXPECT_EQ(after[0].write_pos, kWriteChunkSize / 2);
  // The same chunk addresses show that the chunks were relinked, not copied.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(after[i + 1].chunk, moved[i].chunk);
  // Its own chunk plus the three moved ones; the source's count fell to zero, so each chunk is
  // counted in one buffer.
  EXPECT_EQ(destination.totalChunks(), 4u);

  ASSERT_TRUE(destination.append("next"));
  after = destination.chunksForTest();
  ASSERT_EQ(after.size(), 4u);
  // The last moved chunk stays open for appends: 100 bytes plus the 4 of "next".
  EXPECT_EQ(after[3].write_pos, 104u);
  std::string expected = std::string(kWriteChunkSize / 2, 'h') + std::string(2 * kWriteChunkSize + 100, 's') + "next";
  EXPECT_TRUE(drain(destination) == expected);

  ASSERT_TRUE(source.append("x"));
  destination.close();
  EXPECT_EQ(source.moveToBuffer(destination).error(), Error::Closed);
  // A refused move leaves the byte in the source.
  EXPECT_EQ(source.itemsAvailable(), 1u);
}

TEST(WriteBuffer, WaitForSpaceWakesOnConsumeCloseAndCancel) {
  ConcurrentWriteBuffer b(QueueConfig{8, 0, 100, true});
  ASSERT_TRUE(b.append(std::string(90, 'a')));
  std::optional<Result<void>> waited;
  // 90 of 100 bytes are used, so room for 20 is missing. Consuming 10 leaves 80, and 80 + 20 just
  // reaches the limit.
  std::thread t([&] { waited.emplace(b.waitForSpace(20)); });
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(waited.has_value());
  auto g = b.gatherReadSlices();
  ASSERT_TRUE(g->consume(10));
  t.join();
  EXPECT_TRUE(*waited);

  ASSERT_TRUE(b.append(std::string(20, 'b')));
  // The buffer is full again and nothing is consumed, so only the close can end this wait.
  std::thread t2([&] { waited.emplace(b.waitForSpace(50)); });
  std::this_thread::sleep_for(5ms);
  b.close();
  t2.join();
  EXPECT_EQ(waited->error(), Error::Closed);

  // Reopens and empties the buffer for the cancellation case.
  b.reset();
  ASSERT_TRUE(b.append(std::string(90, 'a')));
  platform::Task task = platform::Task::spawn([&] { waited.emplace(b.waitForSpace(50)); });
  std::this_thread::sleep_for(5ms);
  task.cancelAndAwait();
  EXPECT_EQ(waited->error(), Error::Canceled);

  std::optional<Result<VectorGather>> gathered;
  ConcurrentWriteBuffer idle;
  // The buffer stays empty, so the reader waits until it is cancelled.
  platform::Task reader = platform::Task::spawn([&] { gathered.emplace(idle.gatherReadSlices()); });
  std::this_thread::sleep_for(5ms);
  reader.cancelAndAwait();
  EXPECT_EQ(gathered->error(), Error::Canceled);
}

// Many producers append framed records while one consumer writes them out in
// random-sized pieces; every frame must come out whole and in each writer's
// order.
TEST(WriteBuffer, ManyWritersNeverInterleaveFrames) {
  constexpr int kWriters = 8, kFrames = 3000;
  // The small soft limit makes writers run into NoSpace and wait, which is part of what is tested.
  ConcurrentWriteBuffer b(QueueConfig{8, 0, 256 * 1024, true});
  std::atomic<int> writers_left{kWriters};
  std::string out;
  std::thread consumer([&] {
    std::mt19937 rng(7);
    // The counter is read first: once it is zero no append can follow, so an empty buffer then
    // means the end.
    while (writers_left > 0 || b.itemsAvailable() > 0) {
      if (b.itemsAvailable() == 0) {
        std::this_thread::yield();
        continue;
      }
      auto g = b.gatherReadSlices();
      ASSERT_TRUE(g);
      size_t take = std::uniform_int_distribution<size_t>(1, g->total_bytes)(rng);
      size_t left = take;
      for (size_t i = 0; i < g->count && left > 0; ++i) {
        // Copies just the bytes about to be consumed; the last piece may end inside a slice and so
        // inside a frame.
        size_t n = std::min(left, g->slices[i].iov_len);
        out.append(static_cast<char*>(g->slices[i].iov_base), n);
        left -= n;
      }
      ASSERT_TRUE(g->consume(take));
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937 rng(w);
      for (int i = 0; i < kFrames; ++i) {
        // One frame in a hundred may reach 70000 bytes, the others at most 300.
        size_t len = std::uniform_int_distribution<size_t>(0, i % 100 == 0 ? 70000 : 300)(rng);
        std::string line = "PUB " + std::to_string(w) + " " + std::to_string(i) + " " + std::to_string(len) + "\r\n";
        // The letter depends on writer and frame, so a mix-up shows: writer 3, frame 30 gives 33 %
        // 26 = 7, an 'h'.
        std::string payload(len, static_cast<char>('a' + (w + i) % 26));
        while (true) {
          // The three parts go in as one unit. After a wait the append is tried again in a loop,
          // because another writer may have taken the space first.
          auto r = b.appendMany(line, payload, "\r\n");
          if (r) break;
          ASSERT_EQ(r.error(), Error::NoSpace);
          ASSERT_TRUE(b.waitForSpace(line.size() + len + 2));
        }
      }
      writers_left--;
    });
  }
  // Writers are joined first, since the consumer ends only after their counter has reached zero.
  for (auto& t : writers) t.join();
  consumer.join();

  std::vector<int> next(kWriters, 0);
  size_t pos = 0;
  int frames = 0;
  while (pos < out.size()) {
    size_t eol = out.find("\r\n", pos);
    ASSERT_NE(eol, std::string::npos);
    int w, i;
    size_t len;
    ASSERT_EQ(std::sscanf(out.c_str() + pos, "PUB %d %d %zu\r\n", &w, &i, &len), 3) << out.substr(pos, 40);
    // Frames of different writers may mix, but the numbers of one writer must run 0, 1, 2 without
    // gaps.
    ASSERT_EQ(i, next[w]++);
    std::string_view payload(out.data() + eol + 2, len);
    ASSERT_TRUE(payload == std::string(len, static_cast<char>('a' + (w + i) % 26)));
    ASSERT_EQ(out.substr(eol + 2 + len, 2), "\r\n");
    // Skips the payload by its stated length, so one stray byte would break the parsing of the
    // next header.
    pos = eol + 2 + len + 2;
    ++frames;
  }
  EXPECT_EQ(frames, kWriters * kFrames);
}

}  // namespace
}  // namespace qv::nats
