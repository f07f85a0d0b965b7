#pragma once
// The four service interfaces through which the server functions and the server-side rendering
// reach the server's logic; the server implements them. Operations are declared in slot order.
// Implementations are shared by every connection at once and must be safe to use concurrently.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/contracts/context.hpp"
#include "common/records.hpp"
#include "common/step_command.hpp"

namespace common::contracts::services {

// An owned error object of any kind; callers use only its display text.
class ServiceError {
 public:
  virtual ~ServiceError() = default;
  virtual std::string display() const = 0;
};
using BoxedError = std::unique_ptr<ServiceError>;

// A boxed error that is just a text.
BoxedError error_text(std::string text);

template <class T>
using ServiceResult = std::expected<T, BoxedError>;
template <class T>
using ServiceFuture = boost::asio::awaitable<ServiceResult<T>>;

// Text arguments are borrowed for the duration of the call. Operations that need the visitor
// (cookies, response options) find them in the call's context.
class AuthService {
 public:
  virtual ~AuthService() = default;
  // Synchronous: the signed-in user of the context's request, or none.
  virtual ServiceResult<std::optional<User>> current_user(const Context& context) const = 0;
};

class GeoService {
 public:
  virtual ~GeoService() = default;
  // The context's Caller, when it has one, takes the geocoder's share.
  virtual ServiceFuture<std::vector<ResolvedLocation>> search(const Context& context, std::string_view lang,
                                                              std::string_view query) const = 0;
  virtual ServiceFuture<ResolvedLocation> reverse(const Context& context, std::string_view lang, double lat,
                                                  double lng) const = 0;
};

class HobbyService {
 public:
  virtual ~HobbyService() = default;
  virtual ServiceFuture<std::vector<Hobby>> search(std::string_view lang, std::string_view query) const = 0;
  virtual ServiceFuture<bool> exists(std::string_view id) const = 0;
  virtual ServiceFuture<std::optional<Hobby>> get(std::string_view lang, std::string_view id) const = 0;
};

// An image part as the UI sent it: the type it declared (lower case, no parameters) and its bytes.
struct Image {
  std::string content_type;
  std::vector<std::uint8_t> data;
};

class AddOfferSessionService {
 public:
  virtual ~AddOfferSessionService() = default;
  virtual ServiceFuture<void> submit(Context& context, std::optional<Image> image) const = 0;
  virtual ServiceFuture<void> update(Context& context, StepCommand command) const = 0;
  virtual ServiceFuture<std::optional<StepSession>> get(Context& context) const = 0;
};

// One shared handle to each service; copies share the same four objects. Never changed after
// it is built.
struct Services {
  static constexpr std::string_view context_type_name = "common::contracts::services::Services";

  std::shared_ptr<const AuthService> auth;
  std::shared_ptr<const GeoService> geo;
  std::shared_ptr<const HobbyService> hobby;
  std::shared_ptr<const AddOfferSessionService> add_offer_session;
};

}  // namespace common::contracts::services
