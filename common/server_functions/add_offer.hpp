#pragma once
#include <boost/asio/awaitable.hpp>

#include <optional>

#include "common/contracts/context.hpp"
#include "common/records.hpp"
#include "common/server_functions/error.hpp"
#include "common/step_command.hpp"

namespace http {
class MultipartReader;
}

namespace common::server_functions::add_offer {

inline constexpr std::string_view get_add_offer_session_path = "/api/get_add_offer_session5594170419499925623";
inline constexpr std::string_view accept_path = "/api/accept5594170419499925623";
inline constexpr std::string_view submit_path = "/api/submit5594170419499925623";
inline constexpr std::string_view submit_without_image_path = "/api/submit_without_image5594170419499925623";

boost::asio::awaitable<ServerFnResult<std::optional<StepSession>>> get_add_offer_session(contracts::Context& context);
boost::asio::awaitable<ServerFnResult<void>> accept(contracts::Context& context, StepCommand command);
boost::asio::awaitable<ServerFnResult<void>> submit_without_image(contracts::Context& context);
// Takes the first part named "image" (of type image/webp, image/png or image/jpeg) from the
// multipart payload and passes it on with its type.
boost::asio::awaitable<ServerFnResult<void>> submit(contracts::Context& context, http::MultipartReader* payload);

}  // namespace common::server_functions::add_offer
