#pragma once
// The start-up check that every configured language exists and has a code at the translation
// provider; it writes nothing.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>

#include "apperror/app_error.hpp"
#include "config/app_config.hpp"
#include "lib/pg/pool.hpp"
#include "repositories/sql_repositories.hpp"

namespace server {

boost::asio::awaitable<std::expected<void, AppError>> translation_provider_sync(
    std::shared_ptr<pg::Pool> pool, std::shared_ptr<const AppConfig> config, const TranslationProviderRepository& repo);

}  // namespace server
