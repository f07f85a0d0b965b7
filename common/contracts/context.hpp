#pragma once
// The rendering context of one server-function call or one server-side rendering: the request
// being answered, the response options the call's services add to its answer, and values
// provided by type (Services, AppState, ...). One context per call; it is not shared.
#include <boost/asio/cancellation_signal.hpp>

#include <any>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace common::contracts {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The head of the request being answered.
struct RequestHead {
  std::string method;
  std::string target;
  HeaderList headers;
  // The first header of that name (letter case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Status and headers that a call's services want on its response (the session cookie).
struct ResponseOptions {
  std::optional<unsigned> status;
  HeaderList headers;
};

// Who a call is made for, where it takes a share of a bounded outside service: the client's
// key (its address), and the slot that ends the call's waits once its request is cancelled.
struct Caller {
  static constexpr std::string_view context_type_name = "common::contracts::Caller";
  std::string client;
  boost::asio::cancellation_slot cancel;
};

// Finds the Caller when a call asks: the client's address and the hang-up watch cost system calls
// that the calls without a share would pay for nothing.
struct CallerSource {
  static constexpr std::string_view context_type_name = "common::contracts::CallerSource";
  std::function<Caller()> find;
};

// Aborts the process: "{location} expected context of type {type} to be present".
[[noreturn]] void missing_context(std::string_view type_name, std::source_location where);

class Context {
 public:
  RequestHead request;
  ResponseOptions response;

  // Types provided here name themselves with a static `context_type_name`.
  template <class T>
  void provide(T value) {
    for (auto& [type, held] : values_)
      if (type == typeid(T)) {
        held = std::move(value);
        return;
      }
    values_.emplace_back(typeid(T), std::move(value));
  }

  template <class T>
  const T* find() const {
    for (const auto& [type, held] : values_)
      if (type == typeid(T)) return std::any_cast<T>(&held);
    return nullptr;
  }

  // A value that is always provided; its absence is a set-up fault that ends the process.
  template <class T>
  const T& expect(std::source_location where = std::source_location::current()) const {
    if (const T* value = find<T>()) return *value;
    missing_context(T::context_type_name, where);
  }

 private:
  std::vector<std::pair<std::type_index, std::any>> values_;
};

}  // namespace common::contracts
