#pragma once
// A parked asynchronous wait: the completion handler together with work on its executor, so the
// runtime stays alive while someone waits. Completing posts the handler; it never runs inline.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

#include <functional>
#include <utility>

namespace runtime::detail {

template <class Result>
using Waiter = std::move_only_function<void(Result)>;

template <class Result, class Handler>
Waiter<Result> park(Handler handler) {
  auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
  auto work = boost::asio::make_work_guard(ex);
  return [h = std::move(handler), work = std::move(work)](Result r) mutable {
    auto target = work.get_executor();
    boost::asio::post(target, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
    work.reset();
  };
}

}  // namespace runtime::detail
