#include "lib/log/log.hpp"
#include "lib/runtime/async_mutex.hpp"
#include "lib/runtime/blocking.hpp"
#include "lib/runtime/bounded_pool.hpp"
#include "lib/runtime/broadcast.hpp"
#include "lib/runtime/budget.hpp"
#include "lib/runtime/oneshot.hpp"
#include "lib/runtime/runtime.hpp"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <sstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>
#include <algorithm>

namespace {

namespace asio = boost::asio;
using runtime::BroadcastSender;
using runtime::RecvError;

TEST(Broadcast, ReceiversSeeOnlyLaterMessagesAndLagWithRoomForOne) {
  BroadcastSender tx(1);
  EXPECT_EQ(tx.send().error().text(), "channel closed");  // no receiver yet
  auto early = tx.subscribe();
  ASSERT_EQ(tx.send(), 1u);
  auto late = tx.subscribe();
  EXPECT_TRUE(early.try_recv().value());
  EXPECT_FALSE(late.try_recv());  // nothing sent since it was made

  ASSERT_TRUE(tx.send());
  ASSERT_TRUE(tx.send());
  auto lagged = early.try_recv();
  ASSERT_TRUE(lagged);
  ASSERT_FALSE(*lagged);
  EXPECT_EQ(lagged->error().text(), "channel lagged by 1");
  EXPECT_TRUE(early.try_recv().value());  // the latest message is kept
  EXPECT_FALSE(early.try_recv());
}

TEST(Broadcast, EndsWhenEverySenderIsGone) {
  std::optional<BroadcastSender> tx(std::in_place, 1);
  auto rx = tx->subscribe();
  {
    BroadcastSender clone = *tx;
    tx.reset();
    EXPECT_FALSE(rx.try_recv());  // a sender is still there
  }
  auto r = rx.try_recv();
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().text(), "channel closed");
}

TEST(Broadcast, WaitingReceiversAllWakeOnOneMessage) {
  runtime::Runtime rt(2, 1);
  BroadcastSender tx(1);
  std::atomic<int> woken = 0;
  std::promise<void> both;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(rt.executor(), [&, rx = tx.subscribe()]() mutable -> asio::awaitable<void> {
      auto r = co_await rx.async_recv();
      if (r && ++woken == 2) both.set_value();
    }, asio::detached);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(woken, 0);
  ASSERT_EQ(tx.send(), 2u);
  ASSERT_EQ(both.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(Broadcast, WaitingReceiverSeesTheEndOfTheChannel) {
  runtime::Runtime rt(1, 1);
  std::optional<BroadcastSender> tx(std::in_place, 1);
  std::promise<std::string> seen;
  asio::co_spawn(rt.executor(), [&, rx = tx->subscribe()]() mutable -> asio::awaitable<void> {
    auto r = co_await rx.async_recv();
    seen.set_value(r ? "message" : r.error().text());
  }, asio::detached);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  tx.reset();
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get(), "channel closed");
}

TEST(Oneshot, CarriesOneValueOrTheSendersEnd) {
  runtime::Runtime rt(1, 1);
  auto got = rt.block_on([]() -> asio::awaitable<std::pair<std::optional<int>, std::optional<int>>> {
    auto [tx, rx] = runtime::oneshot<int>();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
      std::move(tx).send(42);
      co_return;
    }, asio::detached);
    auto first = co_await rx.async_recv();
    auto [tx2, rx2] = runtime::oneshot<int>();
    { auto dropped = std::move(tx2); }
    auto second = co_await rx2.async_recv();
    co_return std::pair{first, second};
  }());
  EXPECT_EQ(got.first, 42);
  EXPECT_EQ(got.second, std::nullopt);

  auto [tx, rx] = runtime::oneshot<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(std::move(tx).send(1));
}

// Many tasks on four threads, each holding the mutex across a suspension: never two inside, and
// the waiters get it in the order they came.
TEST(AsyncMutex, AdmitsOneHolderAtATimeInArrivalOrder) {
  runtime::Runtime rt(4, 1);
  runtime::AsyncMutex mutex;
  std::atomic<int> inside = 0, most = 0;
  std::vector<int> order;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    runtime::AsyncMutex::Guard first = co_await mutex.lock();  // the others queue behind it
    std::atomic<int> done = 0;
    // Lives as long as the tasks, which reach its captures through it.
    auto task = [&](int k) -> asio::awaitable<void> {
      const runtime::AsyncMutex::Guard held = co_await mutex.lock();
      most = std::max(most.load(), ++inside);
      order.push_back(k);
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(100));
      co_await t.async_wait(asio::use_awaitable);
      --inside;
      ++done;
    };
    for (int i = 0; i < 50; ++i) {
      asio::co_spawn(ex, task(i), asio::detached);
      // Each task reaches the queue before the next one starts.
      asio::steady_timer settle(ex, std::chrono::milliseconds(2));
      co_await settle.async_wait(asio::use_awaitable);
    }
    {
      const runtime::AsyncMutex::Guard gone = std::move(first);
    }
    asio::steady_timer poll(ex);
    while (done < 50) {
      poll.expires_after(std::chrono::milliseconds(5));
      co_await poll.async_wait(asio::use_awaitable);
    }
  }());
  EXPECT_EQ(most.load(), 1);
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST(Blocking, CallsRunOffTheIoThreads) {
  runtime::Runtime rt(1, 2);
  auto [io_thread, call_thread, value] =
      rt.block_on([&]() -> asio::awaitable<std::tuple<std::thread::id, std::thread::id, int>> {
        const auto io = std::this_thread::get_id();
        auto call = [] { return std::pair{std::this_thread::get_id(), 7}; };
        auto [where, v] = co_await runtime::run_blocking(rt.blocking(), std::move(call));
        EXPECT_EQ(std::this_thread::get_id(), io);  // resumed on the I/O thread
        co_return std::tuple{io, where, v};
      }());
  EXPECT_NE(io_thread, call_thread);
  EXPECT_EQ(value, 7);
}

// One thread and a queue of one: while the first call runs and the second waits, a third is
// refused at once; once they are done, calls are taken again.
TEST(BoundedPool, RefusesWhatFindsTheQueueFull) {
  runtime::Runtime rt(1, 1);
  runtime::BoundedPool pool(1, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto results = rt.block_on([&]() -> asio::awaitable<std::vector<std::optional<int>>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::optional<int>> got(3);
    std::atomic<int> done = 0;
    auto call = [&](int k) -> asio::awaitable<void> {
      auto work = [released, k] {
        released.wait();
        return k;
      };
      got[k] = co_await pool.run(std::move(work));
      ++done;
    };
    asio::co_spawn(ex, call(0), asio::detached);
    asio::co_spawn(ex, call(1), asio::detached);
    asio::steady_timer poll(ex);
    while (pool.admitted() < 2) {
      poll.expires_after(std::chrono::milliseconds(1));
      co_await poll.async_wait(asio::use_awaitable);
    }
    auto two = [] { return 2; };
    got[2] = co_await pool.run(two);  // refused without waiting for the others
    EXPECT_EQ(done.load(), 0);
    release.set_value();
    while (done < 2) {
      poll.expires_after(std::chrono::milliseconds(1));
      co_await poll.async_wait(asio::use_awaitable);
    }
    auto three = [] { return 3; };
    EXPECT_EQ(co_await pool.run(three), std::optional<int>(3));
    co_return got;
  }());
  EXPECT_EQ(results, (std::vector<std::optional<int>>{0, 1, std::nullopt}));
  EXPECT_EQ(pool.admitted(), 0u);
}

// What one pool call sees, from a thread whose nice value was raised to at least `start` (as under
// `nice -n 15`; raising needs no privilege): the I/O thread's value, then the calls' twice, then
// the I/O thread's again.
std::array<int, 4> nice_values_from(int start) {
  std::array<int, 4> seen{};
  std::thread([&] {
    auto nice = [] { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); };
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), std::max(nice(), start));
    runtime::Runtime rt(1, 1);
    runtime::BoundedPool pool(1, 1, 10);
    seen = rt.block_on([&]() -> asio::awaitable<std::array<int, 4>> {
      const int io_before = nice();
      auto call = [&] { return nice(); };
      auto first = co_await pool.run(call);
      auto second = co_await pool.run(call);
      co_return std::array<int, 4>{io_before, first.value_or(-100), second.value_or(-100), nice()};
    }());
  }).join();
  return seen;
}

// A pool's calls run its steps below the nice value its threads started with (at most 19), on its
// threads alone: the I/O thread that awaits them keeps its own, and a later call finds it lowered.
TEST(BoundedPool, CallsRunThePoolsStepsBelowTheStartingNice) {
  for (int start : {0, 5, 15}) {
    const auto [io_before, first, second, io_after] = nice_values_from(start);
    EXPECT_GE(io_before, start);
    EXPECT_EQ(first, std::min(io_before + 10, 19)) << "from " << io_before;
    EXPECT_EQ(second, first);
    EXPECT_EQ(io_after, io_before);
  }
}

// Where the system refuses (here a filter that fails setpriority, which needs no privilege), the
// calls still run at the nice value they started with, and the refusal is written once.
TEST(BoundedPool, ARefusedPriorityIsWrittenOnce) {
  std::ostringstream out;
  logging::set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)});
  std::array<int, 4> seen{};
  bool filtered = false;
  std::thread([&] {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setpriority, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    filtered = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
    if (!filtered) return;
    seen = nice_values_from(0);
    (void)nice_values_from(0);  // the threads of another pool
  }).join();
  logging::set_sinks({});
  if (!filtered) GTEST_SKIP() << "no seccomp filter here";
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_EQ(seen[2], seen[0]);
  const std::string log = out.str();
  const std::string line = "Cannot lower the priority of a pool thread";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  EXPECT_NE(log.find("Operation not permitted"), std::string::npos) << log;
}

// Shares that fit together are held together; one larger than the rest of the budget waits for
// room, and one larger than the whole budget is let in once it would be alone.
TEST(Budget, SharesWaitForRoomAndAnOversizedOneRunsAlone) {
  runtime::Budget budget(100);
  std::optional<runtime::Budget::Share> a(budget.take(40)), b(budget.take(60));
  EXPECT_EQ(budget.taken(), 100u);
  std::atomic<bool> c_in = false, big_in = false;
  std::thread c([&] {
    auto share = budget.take(30);
    c_in = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(c_in.load());
  a.reset();  // 40 free: room for 30
  c.join();
  EXPECT_TRUE(c_in.load());
  std::thread big([&] {
    auto share = budget.take(500);
    big_in = true;
    EXPECT_EQ(budget.taken(), 500u);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(big_in.load());
  b.reset();
  big.join();
  EXPECT_TRUE(big_in.load());
  EXPECT_EQ(budget.taken(), 0u);
}

TEST(Runtime, RunsTheRequestedNumberOfWorkerThreads) {
  runtime::Runtime rt(2, 1);
  EXPECT_EQ(rt.worker_threads(), 2u);
  std::mutex m;
  std::set<std::thread::id> seen;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 200; ++i) {
      asio::steady_timer t(ex, std::chrono::microseconds(50));
      co_await t.async_wait(asio::use_awaitable);
      std::lock_guard lock(m);
      seen.insert(std::this_thread::get_id());
    }
  }());
  EXPECT_LE(seen.size(), 2u);
}

TEST(Runtime, ThreadCountVariable) {
  using runtime::parse_thread_count;
  EXPECT_EQ(parse_thread_count(std::nullopt, 8), 8u);
  EXPECT_EQ(parse_thread_count("2", 8), 2u);
  EXPECT_EQ(parse_thread_count("+3", 8), 3u);
  for (const char* bad : {"0", "-1", "two", "", " 2", "2 ", "1.5", "99999999999999999999999"})
    EXPECT_FALSE(parse_thread_count(bad, 8)) << bad;
  EXPECT_EQ(parse_thread_count("\xff", 8).error(), "the value is not valid UTF-8");
}

}  // namespace
