/*
 * Serves the add-offer draft in two layers. The functions in add_offer take typed arguments, call
 * the session service from the context and turn its errors into ServerFunctionError. The handlers
 * wrap them for HTTP: begin the call, read the arguments, run the function, then answer through
 * respond or failure_response. Submitting with an image departs from this path, as its body is not
 * parsed beforehand but read part by part while the function runs.
 */
#include "common/server_functions/add_offer.hpp"

#include <fmt/format.h>

#include "common/contracts/services.hpp"
#include "common/server_functions/call.hpp"
#include "common/server_functions/handlers.hpp"
#include "common/server_functions/mechanism.hpp"
#include "lib/http/multipart.hpp"
#include "lib/log/log.hpp"

namespace common::server_functions {

using boost::asio::awaitable;
namespace add_offer {
namespace {

auto logger() { return logging::logger("common::server_functions::add_offer"); }

// Only the display text of the service error is carried on, and the handlers put it into the
// answer to the client.
ServerFunctionError service_error(const contracts::services::BoxedError& error) {
  return ServerFunctionError::server_error(error->display());
}

}  // namespace

// An empty optional is a success that carries no draft; failures travel in the outer result.
awaitable<ServerFnResult<std::optional<StepSession>>> get_add_offer_session(contracts::Context& context) {
  logger()->info("get_add_offer_session");
  auto services = context.expect<contracts::services::Services>();
  auto draft = co_await services.add_offer_session->get(context);
  if (!draft) co_return std::unexpected(service_error(draft.error()));
  co_return std::move(*draft);
}

awaitable<ServerFnResult<void>> accept(contracts::Context& context, StepCommand command) {
  // Logged before the command is moved into the service call below.
  logger()->info("accept: {}", diagnostic_text(command));
  auto services = context.expect<contracts::services::Services>();
  auto done = co_await services.add_offer_session->update(context, std::move(command));
  if (!done) co_return std::unexpected(service_error(done.error()));
  co_return ServerFnResult<void>{};
}

awaitable<ServerFnResult<void>> submit_without_image(contracts::Context& context) {
  logger()->info("submit_without_image");
  auto services = context.expect<contracts::services::Services>();
  // The same service call as in submit, with nullopt standing for an offer without a picture.
  auto done = co_await services.add_offer_session->submit(context, std::nullopt);
  if (!done) co_return std::unexpected(service_error(done.error()));
  co_return ServerFnResult<void>{};
}

// The payload is borrowed and must outlive this coroutine; a null pointer is answered with an
// error. The service is called only once a complete image has been read.
awaitable<ServerFnResult<void>> submit(contracts::Context& context, http::MultipartReader* payload) {
  logger()->info("submit");
  if (!payload) co_return std::unexpected(ServerFunctionError::server_error("Multipart payload is missing"));
  std::optional<contracts::services::Image> image;
  for (;;) {
    auto part = co_await payload->next_part();
    if (!part) co_return std::unexpected(ServerFunctionError::server_error(part.error().message));
    // An empty optional marks the end of the parts, as opposed to the read error handled above.
    // Getting here means no part was named image.
    if (!*part) break;
    if ((*part)->name != "image") continue;  // its data is dropped by the next next_part()
    // A part without a content type and one whose content type yields no media type both end as
    // nullopt and share the error below.
    auto type = (*part)->content_type ? http::media_type_essence(*(*part)->content_type) : std::nullopt;
    if (!type)
      co_return std::unexpected(ServerFunctionError::server_error("Multipart field `image` is missing content type"));
    // Checked before the data is read, so the bytes of an unsupported type are never collected in
    // memory.
    if (*type != "image/webp" && *type != "image/png" && *type != "image/jpeg")
      co_return std::unexpected(ServerFunctionError::server_error(fmt::format("Unsupported image content type: {}", *type)));
    // Here the limit applies to this one part; the handler sets the same number as the limit for
    // the request body.
    auto data = co_await payload->read_all_bytes(max_call_body_bytes);
    if (!data) co_return std::unexpected(ServerFunctionError::server_error(data.error().message));
    image.emplace(std::move(*type), std::move(*data));
    break;  // parts after the image are not read
  }
  if (!image) co_return std::unexpected(ServerFunctionError::server_error("Multipart field `image` is missing"));
  auto services = context.expect<contracts::services::Services>();
  auto done = co_await services.add_offer_session->submit(context, std::move(image));
  if (!done) co_return std::unexpected(service_error(done.error()));
  co_return ServerFnResult<void>{};
}

}  // namespace add_offer

awaitable<http::Response> handlers::get_add_offer_session(http::Request& request, contracts::Context& context) {
  auto call = detail::begin_call(request, add_offer::get_add_offer_session_path);
  auto root = co_await detail::read_arguments(request);
  if (!root) co_return detail::failure_response(call, root.error());
  // No fields are wanted, but the parsed arguments still go through the record check, and a
  // failure there ends the call before the service is reached.
  if (auto args = detail::read_text_fields(*root, {}); !args)
    co_return detail::failure_response(call, detail::args_error(args.error()));
  auto result = co_await add_offer::get_add_offer_session(context);
  co_return detail::respond(call, result);
}

awaitable<http::Response> handlers::accept(http::Request& request, contracts::Context& context) {
  auto call = detail::begin_call(request, add_offer::accept_path);
  auto root = co_await detail::read_arguments(request);
  if (!root) co_return detail::failure_response(call, root.error());
  // Filled by the callback below as a side effect of read_record, so it may be dereferenced only
  // after args has been checked.
  std::optional<StepCommand> command;
  auto args = form::read_record(*root, "struct Args",
                                {{"command", [&](const form::Node& node) -> form::Result<void> {
                                    auto read = read_step_command(node);
                                    // The error goes back through read_record, which lets it
                                    // arrive in args like other argument errors.
                                    if (!read) return std::unexpected(read.error());
                                    command = std::move(*read);
                                    return {};
                                  }}});
  if (!args) co_return detail::failure_response(call, detail::args_error(args.error()));
  auto result = co_await add_offer::accept(context, std::move(*command));
  co_return detail::respond(call, result);
}

awaitable<http::Response> handlers::submit_without_image(http::Request& request, contracts::Context& context) {
  auto call = detail::begin_call(request, add_offer::submit_without_image_path);
  auto root = co_await detail::read_arguments(request);
  if (!root) co_return detail::failure_response(call, root.error());
  if (auto args = detail::read_text_fields(*root, {}); !args)
    co_return detail::failure_response(call, detail::args_error(args.error()));
  auto result = co_await add_offer::submit_without_image(context);
  co_return detail::respond(call, result);
}

// Does not use read_arguments, which would consume the body and parse it as a form before the
// multipart reader could see it.
awaitable<http::Response> handlers::submit(http::Request& request, contracts::Context& context) {
  auto call = detail::begin_call(request, add_offer::submit_path);
  auto content_type = request.header_value(http::Field::content_type);
  // A missing header and a header without a boundary both give nullopt, and so the same
  // deserialization error.
  auto boundary = content_type ? http::multipart_boundary(*content_type) : std::nullopt;
  if (!boundary)
    co_return detail::failure_response(
        call, {ErrorKind::deserialization, "expected a multipart/form-data body with a boundary"});
  // Set before the first read; the other handlers get this limit from read_arguments.
  request.set_body_limit(max_call_body_bytes);
  // Lives in this coroutine's frame, so the pointer handed to submit stays valid across its
  // suspensions.
  http::MultipartReader reader(request, *boundary);
  auto result = co_await add_offer::submit(context, &reader);
  co_return detail::respond(call, result);
}

}  // namespace common::server_functions
