// The .env reader. Whatever it reads is a name and a value; the parse never reads past the text.
#include "lib/dotenv/dotenv.hpp"
#include "tests/fuzz/driver.hpp"

void fuzz_one(std::string_view input) {
  const auto parsed = dotenv::parse(input);
  for (const auto& [name, value] : parsed.vars) {
    fuzz::require(!name.empty(), "a .env variable without a name");
    fuzz::require(name.find('=') == std::string::npos && name.find('\0') == std::string::npos,
                  "a .env name holds '=' or NUL");
  }
}
