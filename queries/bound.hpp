#pragma once
// A statement bound to a client and its parameters for one call.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/pg/client.hpp"
#include "queries/rows.hpp"

namespace queries {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// What statements run on: a pooled connection or a transaction open on one.
using QueryClient = pg::Client;

template <class Row>
class BoundQuery {
 public:
  BoundQuery(pg::Client& client, std::string_view text, std::vector<pg::Param> params)
      : client_(&client), text_(text), params_(std::move(params)) {}

  // Exactly one row, else the row-count error.
  awaitable<pg::Result<Row>> one() &&;
  // Zero or one row; a second row ends the call with the row-count error.
  awaitable<pg::Result<std::optional<Row>>> opt() &&;
  // Every row, in the server's order, read as the rows arrive.
  awaitable<pg::Result<std::vector<Row>>> all() &&;

 private:
  static awaitable<pg::Result<std::optional<Row>>> run_opt(BoundQuery self, bool need_one);
  static awaitable<pg::Result<std::vector<Row>>> run_all(BoundQuery self);
  pg::Client* client_;
  std::string_view text_;
  std::vector<pg::Param> params_;
};

class BoundExecute {
 public:
  BoundExecute(pg::Client& client, std::string_view text, std::vector<pg::Param> params)
      : client_(&client), text_(text), params_(std::move(params)) {}
  // The number of rows affected.
  awaitable<pg::Result<std::uint64_t>> execute() &&;
  // The text and parameters, for pg::run_pipelined_transaction; valid while this lives.
  pg::PipelinedStatement statement() const { return {text_, params_}; }

 private:
  static awaitable<pg::Result<std::uint64_t>> run(BoundExecute self);
  pg::Client* client_;
  std::string_view text_;
  std::vector<pg::Param> params_;
};

extern template class BoundQuery<UserRow>;
extern template class BoundQuery<LanguageRow>;
extern template class BoundQuery<HobbyTranslationRow>;
extern template class BoundQuery<HobbyTranslationNameRow>;
extern template class BoundQuery<HobbyNameMatchRow>;
extern template class BoundQuery<GraphFlowSessionRow>;
extern template class BoundQuery<boost::uuids::uuid>;
extern template class BoundQuery<std::string>;
extern template class BoundQuery<bool>;

}  // namespace queries
