/*
 * Formats message patterns into text for one locale, calling ICU where the short path for whole
 * numbers does not apply. Bundle::create() loads the plural rules, and add_resource() then indexes
 * messages and terms by pointers into resources that the bundle keeps alive. For a pattern with
 * placeables, format_pattern() makes a Scope that lasts for that call: write() appends an
 * expression to the output, and resolve() yields its value where a selector or argument needs one.
 * Failed references are noted in the error list and shown in braces while formatting goes on; too
 * many placeables abort the call.
 */
#include "lib/fluent/bundle.hpp"

#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/plurrule.h>
#include <unicode/strenum.h>

#include <algorithm>
#include <unordered_set>
#include <bit>
#include <cstring>
#include <charconv>
#include <cmath>
#include <map>

namespace fluent {

std::size_t StringHash::operator()(std::string_view s) const noexcept { return static_cast<std::size_t>(detail::hash_id(s)); }

std::optional<Number> parse_number(std::string_view text) {
  // Accepts [+-]digits[.digits][e[+-]digits], with digits on at least one side of the '.'.
  std::size_t k = 0, n = text.size();
  if (k < n && (text[k] == '+' || text[k] == '-')) ++k;
  std::size_t int_digits = 0, frac_digits = 0;
  while (k < n && text[k] >= '0' && text[k] <= '9') ++k, ++int_digits;
  if (k < n && text[k] == '.') {
    ++k;
    while (k < n && text[k] >= '0' && text[k] <= '9') ++k, ++frac_digits;
  }
  // Rejects texts such as "", "-" and ".", which have no digit at all.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (k < n && (text[k] == 'e' || text[k] == 'E')) {
    ++k;
    if (k < n && (text[k] == '+' || text[k] == '-')) ++k;
    std::size_t exp_digits = 0;
    while (k < n && text[k] >= '0' && text[k] <= '9') ++k, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (k != n) return std::nullopt;
  std::string_view digits = text;
  // std::from_chars takes a leading '-' but not a '+', so the plus sign has to go first.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  double value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Out of the range of a double: kept as text rather than shown as a wrong number.
  if (ptr != digits.data() + digits.size() || ec != std::errc()) return std::nullopt;
  Number number{value, {}};
  if (auto dot = text.find('.'); dot != std::string_view::npos) {
    number.options.minimum_fraction_digits = static_cast<int>(text.size() - dot - 1);
  }
  return number;
}

namespace {

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

struct FractionDigits {
  int min;
  int max;
};

// A negative option means unset. A minimum of 5 with no maximum gives {5, 5}, and no options at
// all give {0, 3}. When both are set and conflict, the minimum wins: 4 and 2 give {4, 4}.
FractionDigits fraction_digits(const NumberOptions& options) {
  // As the Intl number formatter: at least 0 and at most max(min, 3) fraction digits by default.
  int min = std::clamp(options.minimum_fraction_digits < 0 ? 0 : options.minimum_fraction_digits, 0, 100);
  int max = options.maximum_fraction_digits < 0 ? std::max(min, 3) : std::clamp(options.maximum_fraction_digits, 0, 100);
  if (max < min) max = min;
  return {min, max};
}

// Whole numbers written without any fraction: the fast path that needs no ICU call.
bool is_plain_integer(const Number& number) {
  // Below 1e15 a double holds whole numbers exactly, so the later cast to long long loses nothing.
  // Negative zero is left out because an integer would drop its sign, and a positive minimum
  // because 5 may have to appear as 5.00.
  double v = number.value;
  return number.options.minimum_fraction_digits <= 0 && std::isfinite(v) && std::fabs(v) < 1e15 &&
         v == std::floor(v) && !(v == 0 && std::signbit(v));
}

// Whole numbers from 0 to 255 get their plural category from a table filled in create().
constexpr std::size_t kCachedCategories = 256;

}  // namespace

class LocaleRules {
 public:
  icu::Locale locale;
  std::unique_ptr<icu::PluralRules> rules;
  std::vector<std::string> categories;
  std::uint8_t integer_category[kCachedCategories] = {};

  // Returns a view into `categories` rather than into the temporary name, so the result stays
  // valid as long as the rules do. The list must therefore not change once create() has begun to
  // fill integer_category, which also stores positions in it.
  std::string_view category_of(const icu::UnicodeString& keyword) const {
    std::string name = to_utf8(keyword);
    for (const auto& c : categories) {
      if (c == name) return c;
    }
    return "other";
  }

  // Builds one formatter for each pair of digit limits, on first use. Const formatting calls share
  // the map, hence the lock. The reference may be used after the lock is released because entries
  // are not erased and each formatter sits behind its own pointer.
  const icu::number::LocalizedNumberFormatter& formatter(FractionDigits digits) const {
    std::lock_guard lock(mutex_);
    auto key = std::make_pair(digits.min, digits.max);
    auto it = formatters_.find(key);
    if (it == formatters_.end()) {
      // Half-up replaces ICU's default of half-even: with at most 2 fraction digits, 0.125 becomes
      // 0.13 and not 0.12.
      auto f = std::make_unique<icu::number::LocalizedNumberFormatter>(
          icu::number::NumberFormatter::withLocale(locale)
              .grouping(UNUM_GROUPING_OFF)
              .precision(icu::number::Precision::minMaxFraction(digits.min, digits.max))
              .roundingMode(UNUM_ROUND_HALFUP));
      it = formatters_.emplace(key, std::move(f)).first;
    }
    return *it->second;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::pair<int, int>, std::unique_ptr<icu::number::LocalizedNumberFormatter>> formatters_;
};

Bundle::Bundle(std::string locale) : locale_(std::move(locale)) {}
// The moves and the destructor are defined here because deleting the LocaleRules behind the
// unique_ptr needs its complete type, which the header does not have.
Bundle::Bundle(Bundle&&) noexcept = default;
Bundle& Bundle::operator=(Bundle&&) noexcept = default;
Bundle::~Bundle() = default;

std::expected<Bundle, std::string> Bundle::create(std::string_view locale) {
  Bundle bundle{std::string(locale)};
  auto rules = std::make_unique<LocaleRules>();
  UErrorCode status = U_ZERO_ERROR;
  rules->locale = icu::Locale::forLanguageTag(std::string(locale), status);
  if (U_FAILURE(status) || rules->locale.isBogus()) return std::unexpected("invalid locale " + std::string(locale));
  rules->rules.reset(icu::PluralRules::forLocale(rules->locale, UPLURAL_TYPE_CARDINAL, status));
  if (U_FAILURE(status) || !rules->rules) return std::unexpected("no plural rules for " + std::string(locale));
  std::unique_ptr<icu::StringEnumeration> keywords(rules->rules->getKeywords(status));
  if (U_FAILURE(status) || !keywords) return std::unexpected("no plural rules for " + std::string(locale));
  while (const icu::UnicodeString* keyword = keywords->snext(status)) {
    if (U_FAILURE(status)) break;
    rules->categories.push_back(to_utf8(*keyword));
  }
  // category_of() falls back to "other", so the list must contain it for the position lookup below
  // to succeed.
  if (std::find(rules->categories.begin(), rules->categories.end(), "other") == rules->categories.end()) {
    rules->categories.push_back("other");
  }
  // Asks ICU once for each small number and keeps the position of its category. In English, entry
  // 1 points to "one" and entry 2 to "other".
  for (std::size_t n = 0; n < kCachedCategories; ++n) {
    std::string_view c = rules->category_of(rules->rules->select(static_cast<double>(n)));
    auto it = std::find(rules->categories.begin(), rules->categories.end(), c);
    rules->integer_category[n] = static_cast<std::uint8_t>(it - rules->categories.begin());
  }
  bundle.rules_ = std::move(rules);
  return bundle;
}

// Runs all checks before the first insert, so a failure leaves the bundle as it was. The resource
// must not be null.
std::expected<void, std::string> Bundle::add_resource(std::shared_ptr<const Resource> resource) {
  for (const auto& m : resource->messages) {
    if (messages_.contains(m.id)) return std::unexpected("message " + m.id + " is already defined");
  }
  for (const auto& t : resource->terms) {
    if (terms_.contains(t.id)) return std::unexpected("term " + t.id + " is already defined");
  }
  // Within the resource itself (the ids live as long as the resource).
  std::unordered_set<std::string_view> ids;
  ids.reserve(resource->messages.size());
  for (const auto& m : resource->messages) {
    if (!ids.insert(m.id).second) return std::unexpected("message " + m.id + " is defined twice");
  }
  // Messages and terms are separate name spaces, so a term may share its id with a message.
  ids.clear();
  for (const auto& t : resource->terms) {
    if (!ids.insert(t.id).second) return std::unexpected("term " + t.id + " is defined twice");
  }
  // The tables hold pointers into the resource, and the message table also uses its id texts as
  // keys. Storing the shared_ptr below keeps both alive; the checks above meet the table's rule
  // that an inserted id is new.
  for (const auto& m : resource->messages) messages_.insert(&m);
  for (const auto& t : resource->terms) terms_.emplace(t.id, &t);
  resources_.push_back(std::move(resource));
  return {};
}

// Appends to `out`. Digits are not grouped: 1234.5 gives "1234.5" in English and "1234,5" in
// German.
void Bundle::format_number(const Number& number, std::string& out) const {
  if (is_plain_integer(number)) {
    char buffer[32];
    auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(number.value));
    out.append(buffer, ptr);
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  auto formatted = rules_->formatter(fraction_digits(number.options)).formatDouble(number.value, status);
  if (U_FAILURE(status)) {
    out += "NaN";
    return;
  }
  formatted.toTempString(status).toUTF8String(out);
}

// The category depends on how the number is displayed, not just on its value: in English 1 is
// "one", but 1 with a minimum of one fraction digit reads "1.0" and is "other". That is why the
// slower path selects on the formatted number.
std::string_view Bundle::plural_category(const Number& number) const {
  if (is_plain_integer(number)) {
    double v = number.value;
    if (v >= 0 && v < static_cast<double>(kCachedCategories)) {
      return rules_->categories[rules_->integer_category[static_cast<std::size_t>(v)]];
    }
    return rules_->category_of(rules_->rules->select(v));
  }
  UErrorCode status = U_ZERO_ERROR;
  auto formatted = rules_->formatter(fraction_digits(number.options)).formatDouble(number.value, status);
  if (U_FAILURE(status)) return "other";
  auto keyword = rules_->rules->select(formatted, status);
  if (U_FAILURE(status)) return "other";
  return rules_->category_of(keyword);
}

// One formatting call: arguments, the patterns being resolved (for cycles) and the error list.
class Scope {
 public:
  // Borrows everything it is given, so the bundle, arguments and error list must outlive the
  // scope. `args` and `errors` may be null.
  Scope(const Bundle& bundle, const Args* args, std::vector<std::string>* errors)
      : bundle_(bundle), args_(args), errors_(errors) {}

  bool aborted() const { return aborted_; }

  void pattern(const Pattern& p, std::string& out) {
    if (aborted_) return;
    // Plain text refers to nothing, so it needs neither the cycle check nor the placeable count.
    if (p.is_text()) {
      out += p.elements[0].text;
      return;
    }
    // Patterns are compared by address with those still being written. If a refers to b and b back
    // to a, the second visit to a stops here. Using one message twice side by side is no cycle,
    // since it is popped in between.
    if (std::find(active_.begin(), active_.end(), &p) != active_.end()) {
      error("cyclic reference");
      out += "{???}";
      return;
    }
    active_.push_back(&p);
    // A placeable that makes up the whole pattern has no surrounding text to be isolated from.
    bool isolate = bundle_.use_isolating_ && p.elements.size() > 1;
    for (const auto& element : p.elements) {
      if (!element.expression) {
        out += element.text;
        continue;
      }
      // The count runs across all nested patterns of the call and is not reduced on return. This
      // bounds messages that multiply by referring to others several times: the 101st placeable
      // aborts.
      if (++placeables_ > kMaxPlaceables) {
        error("too many placeables");
        aborted_ = true;
        // Leaves the loop instead of returning, so that active_ is still popped.
        break;
      }
      using K = Expression::Kind;
      K kind = element.expression->kind;
      // String literals and message or term references are not isolated.
      bool wrap = isolate && kind != K::String && kind != K::Message && kind != K::Term;
      if (wrap) out += "\u2068";
      write(*element.expression, out);
      if (wrap) out += "\u2069";
      if (aborted_) break;
    }
    active_.pop_back();
  }

 private:
  static constexpr int kMaxPlaceables = 100;

  // The value of an expression where it is needed as a value (selectors, function arguments).
  struct Resolved {
    enum class Kind { None, String, Number } kind = Kind::None;
    std::string text;  // string value, or the name shown for None
    Number number;
  };

  const Bundle& bundle_;
  const Args* args_;
  std::vector<std::string>* errors_;
  // Set together with in_term_ while term_reference() writes a term; it points to a local of that
  // call.
  const Args* local_args_ = nullptr;
  bool in_term_ = false;
  int placeables_ = 0;
  bool aborted_ = false;
  std::vector<const Pattern*> active_;

  void error(std::string message) {
    if (errors_) errors_->push_back(std::move(message));
  }

  const Value* variable(const std::string& name) {
    // Inside a term the caller's arguments are hidden, and a missing variable is not recorded as
    // an error, though its name still appears in braces.
    if (in_term_) {
      return local_args_ ? local_args_->get(name) : nullptr;
    }
    const Value* v = args_ ? args_->get(name) : nullptr;
    if (!v) error("unknown variable $" + name);
    return v;
  }

  void write_none(std::string_view name, std::string& out) {
    out += '{';
    out += name;
    out += '}';
  }

  void write(const Expression& e, std::string& out) {
    using K = Expression::Kind;
    switch (e.kind) {
      case K::String:
        out += e.name;
        return;
      case K::Variable: {
        const Value* v = variable(e.name);
        if (!v) {
          out += "{$";
          out += e.name;
          out += '}';
        } else if (auto* s = std::get_if<std::string>(v)) {
          out += *s;
        } else {
          bundle_.format_number(std::get<Number>(*v), out);
        }
        return;
      }
      case K::Message:
        message_reference(e, out);
        return;
      case K::Term:
        term_reference(e, out);
        return;
      case K::Placeable:
        write(*e.inner, out);
        return;
      case K::Select:
        // Goes through pattern(), so the chosen variant is subject to the same cycle check and
        // placeable count.
        pattern(select(e), out);
        return;
      case K::Number:
      case K::Function: {
        Resolved r = resolve(e);
        write_resolved(r, out);
        return;
      }
    }
  }

  void write_resolved(const Resolved& r, std::string& out) {
    switch (r.kind) {
      case Resolved::Kind::None:
        write_none(r.text, out);
        return;
      case Resolved::Kind::String:
        out += r.text;
        return;
      case Resolved::Kind::Number:
        bundle_.format_number(r.number, out);
        return;
    }
  }

  Resolved resolve(const Expression& e) {
    using K = Expression::Kind;
    Resolved r;
    switch (e.kind) {
      case K::String:
        r.kind = Resolved::Kind::String;
        r.text = e.name;
        return r;
      case K::Number:
        r.kind = Resolved::Kind::Number;
        // The precision of a literal becomes its minimum fraction digits, and -1 leaves the
        // maximum unset. A value of 1 with precision 1 is thus written with one decimal.
        r.number = Number{e.number, {e.precision, -1}};
        return r;
      case K::Variable: {
        const Value* v = variable(e.name);
        if (!v) {
          r.text = "$" + e.name;
        } else if (auto* s = std::get_if<std::string>(v)) {
          r.kind = Resolved::Kind::String;
          r.text = *s;
        } else {
          r.kind = Resolved::Kind::Number;
          r.number = std::get<Number>(*v);
        }
        return r;
      }
      case K::Function:
        return function(e);
      case K::Placeable:
        return resolve(*e.inner);
      case K::Message:
      case K::Term:
      case K::Select: {
        // These kinds are rendered to text, so as a selector even a message reading "5" is a
        // string and does not match the number key 5.
        r.kind = Resolved::Kind::String;
        write(e, r.text);
        return r;
      }
    }
    return r;
  }

  Resolved function(const Expression& e) {
    Resolved r;
    // The result starts as None with this text, so an early return makes the call appear as
    // "{NUMBER()}".
    r.text = e.name + "()";
    if (e.name != "NUMBER") {
      error("unknown function " + e.name + "()");
      return r;
    }
    if (e.arguments.positional.empty()) {
      error("NUMBER() needs an argument");
      return r;
    }
    Resolved arg = resolve(*e.arguments.positional[0]);
    if (arg.kind == Resolved::Kind::None) {
      // Names the failed argument: an unknown $n appears as "{NUMBER($n)}". No further error is
      // added here.
      r.text = "NUMBER(" + arg.text + ")";
      return r;
    }
    if (arg.kind != Resolved::Kind::Number) {
      error("invalid argument to NUMBER()");
      return r;
    }
    // Starts from the argument's own options, so digit limits already attached to it remain unless
    // a named option replaces them.
    Number number = arg.number;
    for (const auto& named : e.arguments.named) {
      std::optional<Number> option;
      if (named.value->kind == Expression::Kind::Number) {
        option = Number{named.value->number, {}};
      } else {
        // An option may also be written as a string, such as "2". Names other than the two digit
        // limits are ignored.
        option = parse_number(named.value->name);
      }
      if (named.name == "minimumFractionDigits" || named.name == "maximumFractionDigits") {
        if (!option || option->value < 0 || option->value > 100 || option->value != std::floor(option->value)) {
          error("invalid option " + named.name + " of NUMBER()");
          return r;
        }
        int digits = static_cast<int>(option->value);
        if (named.name == "minimumFractionDigits") {
          number.options.minimum_fraction_digits = digits;
        } else {
          number.options.maximum_fraction_digits = digits;
        }
      }
    }
    r.kind = Resolved::Kind::Number;
    r.number = number;
    return r;
  }

  // Takes the first matching variant in written order. With [one] before [1], an English 1 picks
  // [one]. The expression needs a variant marked as default, because that is what is returned when
  // nothing matches or the selector has no value.
  const Pattern& select(const Expression& e) {
    Resolved selector = resolve(*e.inner);
    const Variant* fallback = nullptr;
    for (const auto& v : e.variants) {
      if (v.is_default) fallback = &v;
    }
    if (selector.kind != Resolved::Kind::None) {
      std::string_view category;
      bool have_category = false;
      for (const auto& v : e.variants) {
        if (v.is_number_key) {
          // Number keys compare values and ignore fraction digits, so 1 shown as "1.0" still
          // matches the key 1.
          if (selector.kind == Resolved::Kind::Number && selector.number.value == v.number) return v.value;
          continue;
        }
        if (selector.kind == Resolved::Kind::String) {
          if (selector.text == v.key) return v.value;
          continue;
        }
        // The category is computed at most once, and only when a named key is reached, since it
        // may require an ICU call.
        if (!have_category) {
          category = bundle_.plural_category(selector.number);
          have_category = true;
        }
        if (category == v.key) return v.value;
      }
    }
    return fallback->value;
  }

  void message_reference(const Expression& e, std::string& out) {
    const Message* m = bundle_.get_message(e.name);
    if (!m) {
      error("unknown message " + e.name);
      write_none(e.name, out);
      return;
    }
    // Handled before the value check, so an attribute can be used even when its message has no
    // value.
    if (!e.attribute.empty()) {
      const Pattern* a = m->attribute(e.attribute);
      if (!a) {
        error("unknown attribute " + e.name + "." + e.attribute);
        write_none(e.name + "." + e.attribute, out);
        return;
      }
      pattern(*a, out);
      return;
    }
    if (!m->has_value) {
      error("message " + e.name + " has no value");
      write_none(e.name, out);
      return;
    }
    pattern(m->value, out);
  }

  void term_reference(const Expression& e, std::string& out) {
    auto it = bundle_.terms_.find(e.name);
    if (it == bundle_.terms_.end()) {
      error("unknown term " + e.name);
      write_none(e.name, out);
      return;
    }
    const Message& term = *it->second;
    const Pattern* p = &term.value;
    if (!e.attribute.empty()) {
      p = term.attribute(e.attribute);
      if (!p) {
        error("unknown attribute " + e.name + "." + e.attribute);
        write_none(e.name + "." + e.attribute, out);
        return;
      }
    }
    // A term sees only the named arguments of its reference.
    Args local;
    // Arguments are resolved before the switch to the term's scope, so they can still use the
    // variables of the caller.
    for (const auto& named : e.arguments.named) {
      Resolved v = resolve(*named.value);
      if (v.kind == Resolved::Kind::Number) {
        local.set(named.name, v.number);
      } else {
        local.set(named.name, v.text);
      }
    }
    // Terms can nest, so the outer term's arguments come back afterwards. A message referenced
    // from within the term also sees `local`, as nothing resets it on the way.
    const Args* saved_args = local_args_;
    bool saved_in_term = in_term_;
    local_args_ = &local;
    in_term_ = true;
    pattern(*p, out);
    local_args_ = saved_args;
    in_term_ = saved_in_term;
  }
};

void Bundle::format_pattern(const Pattern& pattern, const Args* args, std::string& out,
                            std::vector<std::string>* errors) const {
  if (pattern.is_text()) {
    out += pattern.elements[0].text;
    return;
  }
  std::size_t start = out.size();
  Scope scope(*this, args, errors);
  scope.pattern(pattern, out);
  if (scope.aborted()) {
    out.resize(start);
    out += "{???}";
  }
}

}  // namespace fluent
