#include "next/services.hpp"

namespace server::next {
namespace {

namespace svc = common::contracts::services;
using common::contracts::Context;

svc::BoxedError not_available() { return svc::error_text("Service not available"); }

struct NoAuth final : svc::AuthService {
  svc::ServiceResult<std::optional<common::User>> current_user(const Context&) const override { return std::nullopt; }
};

struct NoGeo final : svc::GeoService {
  svc::ServiceFuture<std::vector<common::ResolvedLocation>> search(std::string_view, std::string_view) const override {
    co_return std::unexpected(not_available());
  }
  svc::ServiceFuture<common::ResolvedLocation> reverse(std::string_view, double, double) const override {
    co_return std::unexpected(not_available());
  }
};

struct NoHobby final : svc::HobbyService {
  svc::ServiceFuture<std::vector<common::Hobby>> search(std::string_view, std::string_view) const override {
    co_return std::unexpected(not_available());
  }
  svc::ServiceFuture<bool> exists(std::string_view) const override { co_return std::unexpected(not_available()); }
  svc::ServiceFuture<std::optional<common::Hobby>> get(std::string_view, std::string_view) const override {
    co_return std::unexpected(not_available());
  }
};

struct NoSession final : svc::AddOfferSessionService {
  svc::ServiceFuture<void> submit(Context&, std::optional<svc::Image>) const override {
    co_return std::unexpected(not_available());
  }
  svc::ServiceFuture<void> update(Context&, common::StepCommand) const override {
    co_return std::unexpected(not_available());
  }
  svc::ServiceFuture<std::optional<common::StepSession>> get(Context&) const override {
    co_return std::unexpected(not_available());
  }
};

}  // namespace

common::contracts::app_state::AppState build_app_state(const AppConfig& config, ServiceImplementations given) {
  svc::Services services{
      given.auth ? given.auth : std::make_shared<const NoAuth>(),
      given.geo ? given.geo : std::make_shared<const NoGeo>(),
      given.hobby ? given.hobby : std::make_shared<const NoHobby>(),
      given.add_offer_session ? given.add_offer_session : std::make_shared<const NoSession>(),
  };
  return {config.clerk_config.publishable_key, std::move(services), config.add_offer_session_config.ttl_minutes};
}

}  // namespace server::next
