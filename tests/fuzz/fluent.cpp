// The Fluent parser and resolver. The first byte picks the locale and the isolating mode; the
// text up to the first NUL is the resource, each line after it an argument `name=value` (a value
// that reads as a number is passed as one). Every message and attribute is formatted.
#include <memory>
#include <string>
#include <vector>

#include "lib/fluent/bundle.hpp"
#include "lib/fluent/langid.hpp"
#include "lib/fluent/syntax.hpp"
#include "tests/fuzz/driver.hpp"

namespace {

// Serves both as the choice of bundle locale and as the available list for negotiation; each code
// must parse as a language identifier, because read_args dereferences the result unchecked.
constexpr std::string_view locales[] = {"en", "es", "pt", "ru", "uk"};

fluent::Args read_args(std::string_view text) {
  fluent::Args args;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    // Splits at the first '=' only, so "a=1=2" gives the name "a" and the value "1=2". A line
    // without '=' becomes a name with an empty value.
    const auto eq = line.find('=');
    const std::string name(line.substr(0, eq));
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : line.substr(eq + 1);
    if (auto number = fluent::parse_number(value)) {
      args.set(name, *number);
    } else {
      args.set(name, std::string(value));
    }
    // Separately from how the value was stored, it is also tried as a language identifier, which
    // puts input text through negotiation against the fixed locales.
    if (auto id = fluent::parse_language_identifier(value)) {
      std::vector<fluent::LanguageIdentifier> available;
      for (auto code : locales) available.push_back(*fluent::parse_language_identifier(code));
      (void)fluent::negotiate_filtering(*id, available);
      (void)id->to_string();
    }
  }
  return args;
}

}  // namespace

void fuzz_one(std::string_view input) {
  if (input.empty()) return;
  // One byte makes both choices: 0x82 is 130, 130 % 5 is 0, so the locale is "en", and the set
  // high bit turns isolating on.
  const auto pick = static_cast<unsigned char>(input[0]);
  input.remove_prefix(1);
  const auto [source, arg_text] = fuzz::split_at_nul(input);

  auto resource = fluent::parse_resource(source, "fuzz.ftl");
  if (!resource) {
    (void)resource.error().describe();
    return;
  }
  auto bundle = fluent::Bundle::create(locales[pick % std::size(locales)]);
  fuzz::require(bundle.has_value(), "a bundle of a known locale cannot be made");
  bundle->set_use_isolating(pick & 0x80);
  // Shared ownership keeps the messages at one address for the bundle and the loop below. The
  // lookup check compares pointers, so a bundle holding a copy of the resource would fail it.
  auto shared = std::make_shared<const fluent::Resource>(std::move(*resource));
  if (!bundle->add_resource(shared)) return;

  const fluent::Args args = read_args(arg_text);
  std::vector<std::string> errors;
  std::string scratch;
  for (const auto& message : shared->messages) {
    const fluent::Message* found = bundle->get_message(message.id);
    fuzz::require(found == &message, "an added message is not found under its id");
    if (message.has_value) (void)bundle->format_view(message.value, &args, scratch, &errors);
    for (const auto& attribute : message.attributes) (void)bundle->format_pattern(attribute.value, &args, &errors);
  }
  // Number arguments are formatted directly too, so they reach the number and plural code even
  // when no message refers to them.
  for (const auto& [name, value] : args.items()) {
    if (const auto* number = std::get_if<fluent::Number>(&value)) {
      std::string out;
      bundle->format_number(*number, out);
      (void)bundle->plural_category(*number);
    }
  }
}
