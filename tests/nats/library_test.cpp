// Closing the NATS client library. A process of its own: the library's state is process-wide.
#include "lib/nats/library.hpp"
#include "tests/nats/support.hpp"

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <future>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(NatsLibrary, TheLibraryIsReleasedWhenCloseReturns) {
  const std::string url = nats_test::services_url();
  if (url.empty()) GTEST_SKIP() << "MEETWISP_NATS_URL is not set";
  // The callback's thread may still be inside leave.wait() after it was let go: what it reads
  // lives until close_library has waited for the library's threads.
  std::promise<void> entered;
  std::promise<void> leave;
  std::promise<void> left;
  struct Gate {
    std::promise<void>* entered;
    std::shared_future<void> leave;
    std::promise<void>* left;
  } gate{&entered, leave.get_future().share(), &left};
  {
    // As the server ends: a connection is drained, then closed and destroyed while the drain is
    // under way. The drain runs on a detached thread of the library; while a message is still in
    // its callback it waits, looking again every 100 ms, and it sees the close only then.
    auto conn = nats_test::connect(url);
    // The callback is let go whatever happens, so that closing the connection never waits on it.
    std::unique_ptr<std::promise<void>, void (*)(std::promise<void>*)> let_go(&leave, [](std::promise<void>* p) {
      p->set_value();
    });
    natsSubscription* sub = nullptr;
    const std::string subject = nats_test::unique_name("library-close");
    const natsMsgHandler on_message = [](natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
      auto* g = static_cast<Gate*>(closure);
      g->entered->set_value();
      g->leave.wait();
      natsMsg_Destroy(msg);
      g->left->set_value();
    };
    ASSERT_EQ(natsConnection_Subscribe(&sub, conn.get(), subject.c_str(), on_message, &gate), NATS_OK);
    ASSERT_EQ(natsConnection_PublishString(conn.get(), subject.c_str(), "x"), NATS_OK);
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
    ASSERT_EQ(natsConnection_Drain(conn.get()), NATS_OK);
    std::this_thread::sleep_for(50ms);  // the drain thread has found the message in progress
    let_go.reset();
    conn.reset();
    natsSubscription_Destroy(sub);
  }
  // The library hands a destroyed message to its collector thread, and one handed over while the
  // library closes is never freed: the callback has destroyed its message before the close.
  ASSERT_EQ(left.get_future().wait_for(5s), std::future_status::ready);
  // The library opens again only once its last thread has let go of it: a close that merely told
  // the threads to stop leaves it closing, and at exit such a thread races the exit handler.
  ASSERT_TRUE(nats::close_library(5s));
  EXPECT_EQ(nats_Open(-1), NATS_OK);
  EXPECT_TRUE(nats::close_library(5s));
}

}  // namespace
