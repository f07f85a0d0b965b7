/*
 * Turns the text of one resource into a tree of messages and terms by recursive descent, with a
 * single cursor i_ moving over a string the parser owns. Parser::parse reads entries one after
 * another; each reads its pattern, patterns read placeables, and placeables read expressions that
 * may hold further patterns or placeables. Pattern lines are first gathered as raw pieces and then
 * stripped of their shared indentation. Errors are thrown as Failure with a byte position, and
 * parse_resource catches them and converts the position to a line number.
 */
#include "lib/fluent/syntax.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace fluent {

std::string ParseError::describe() const {
  return file + ":" + std::to_string(line) + ": " + message;
}

namespace {

// Thrown inside the parser only and turned into a ParseError by parse_resource.
struct Failure {
  // Byte offset into the text after line ends were normalised, not into the caller's source.
  std::size_t position;
  std::string message;
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '-'; }

// Surrogates and values above 0x10FFFF have no UTF-8 form and are written as U+FFFD. As an example
// of the two-byte case, 0xE9 gives 0xC0 | 3 = 0xC3 and then 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One piece of a pattern before dedentation: text, an indented line start, or a placeable.
struct RawElement {
  // Indent is kept apart from Text because dedent may shorten only the former; spaces inside a
  // line's text must survive.
  enum class Kind { Text, Indent, Placeable } kind;
  std::string text;
  std::unique_ptr<Expression> expression;
};

class Parser {
 public:
  explicit Parser(std::string source) : s_(std::move(source)) {}

  Resource parse() {
    Resource resource;
    skip_blank_block();
    while (!at_end()) {
      parse_entry(resource);
      // An entry parser stops at the end of its last line without consuming it, so anything left
      // over on that line is an error here.
      expect_line_end();
      skip_blank_block();
    }
    return resource;
  }

 private:
  // Placeables and calls nest by recursion; far deeper than any message needs, the stack would
  // run out.
  static constexpr std::size_t max_nesting = 100;

  // Scope guard that counts open placeables and argument lists together, releasing its level on
  // return and when a Failure unwinds the stack.
  struct Nesting {
    Parser& parser;
    explicit Nesting(Parser& p) : parser(p) {
      // A throw here skips the destructor and leaves the count raised, which does not matter
      // because the failure ends the whole parse.
      if (++parser.depth_ > max_nesting)
        parser.fail("placeables and calls nested too deeply (more than " + std::to_string(max_nesting) + " levels)");
    }
    ~Nesting() { --parser.depth_; }
  };

  std::string s_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;

  bool at_end() const { return i_ >= s_.size(); }
  // The end of input reads as '\0', but the text may also hold a real NUL, so code that must tell
  // the two apart tests the position as well.
  char cur() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  char at(std::size_t p) const { return p < s_.size() ? s_[p] : '\0'; }
  // The end of input counts as a line end, so the last line needs no newline.
  bool eol_at(std::size_t p) const { return p >= s_.size() || s_[p] == '\n'; }

  [[noreturn]] void fail(std::string message) const { throw Failure{i_, std::move(message)}; }
  [[noreturn]] void fail_at(std::size_t p, std::string message) const { throw Failure{p, std::move(message)}; }

  void expect(char c) {
    if (cur() != c || at_end()) fail(std::string("expected \"") + c + "\"");
    ++i_;
  }
  void expect_line_end() {
    if (at_end()) return;
    if (cur() == '\n') {
      ++i_;
      return;
    }
    fail("expected a line end");
  }
  std::size_t skip_blank_inline() {
    std::size_t start = i_;
    while (cur() == ' ') ++i_;
    return i_ - start;
  }
  // The peek functions only compute positions; the cursor moves when the caller decides to accept
  // what was found.
  std::size_t peek_blank_inline(std::size_t p) const {
    while (at(p) == ' ') ++p;
    return p;
  }
  // Blank lines (spaces only) from p; returns the position of the next non-blank line start.
  std::size_t peek_blank_block(std::size_t p, std::size_t& lines) const {
    lines = 0;
    while (true) {
      std::size_t q = peek_blank_inline(p);
      if (q < s_.size() && s_[q] == '\n') {
        ++lines;
        p = q + 1;
        continue;
      }
      if (q >= s_.size()) return q;
      // The returned position is before the indentation of the non-blank line, so that callers can
      // still measure it or see that there is none.
      return p;
    }
  }
  void skip_blank_block() {
    std::size_t lines;
    std::size_t p = peek_blank_block(i_, lines);
    // A last line of only spaces before the end of input counts as blank too.
    i_ = p;
  }
  void skip_blank() {
    while (cur() == ' ' || cur() == '\n') ++i_;
  }

  std::string identifier() {
    if (!is_alpha(cur())) fail("expected an identifier");
    std::size_t start = i_;
    while (is_identifier_char(cur())) ++i_;
    return s_.substr(start, i_ - start);
  }

  // Entries must start in the first column: skip_blank_block leaves the spaces of an indented line
  // in place, and such a line ends in the last branch as an error.
  void parse_entry(Resource& resource) {
    char c = cur();
    if (c == '#') {
      parse_comment();
    } else if (c == '-') {
      ++i_;
      Message term;
      // The '-' stays part of the id, matching the names that inline_expression gives to term
      // references.
      term.id = "-" + identifier();
      skip_blank_inline();
      expect('=');
      if (!maybe_pattern(term.value)) fail("expected a value for term " + term.id);
      term.has_value = true;
      parse_attributes(term);
      resource.terms.push_back(std::move(term));
    } else if (is_alpha(c)) {
      Message message;
      message.id = identifier();
      skip_blank_inline();
      expect('=');
      // A message may have no value as long as it has attributes, so the result is recorded and
      // judged only after these are read. A term must have a value.
      message.has_value = maybe_pattern(message.value);
      parse_attributes(message);
      if (!message.has_value && message.attributes.empty()) {
        fail("expected a value or an attribute for message " + message.id);
      }
      resource.messages.push_back(std::move(message));
    } else {
      fail("expected an entry start");
    }
  }

  void parse_comment() {
    std::size_t level = 0;
    // At most three signs are taken. A fourth is then found where a blank or the line end must be,
    // and fails. The comment text itself is not stored.
    while (cur() == '#' && level < 3) {
      ++i_;
      ++level;
    }
    if (eol_at(i_)) return;
    if (cur() != ' ') fail("expected a blank after the comment sign");
    while (!eol_at(i_)) ++i_;
  }

  // Reads attributes until the next non-blank character is not a '.' on a later line. The search
  // uses its own position, so when there is no further attribute the cursor still stands at the
  // line end that the caller expects.
  void parse_attributes(Message& message) {
    std::unordered_set<std::string> seen;
    while (true) {
      std::size_t p = i_;
      while (at(p) == ' ' || at(p) == '\n') ++p;
      if (at(p) != '.' || p >= s_.size()) return;
      // An attribute must start on a new line.
      if (s_.find('\n', i_) == std::string::npos || s_.find('\n', i_) > p) return;
      i_ = p + 1;
      Attribute attribute;
      attribute.id = identifier();
      skip_blank_inline();
      expect('=');
      if (!maybe_pattern(attribute.value)) fail("expected a value for attribute " + attribute.id);
      if (!seen.insert(attribute.id).second) fail("attribute " + attribute.id + " defined twice");
      message.attributes.push_back(std::move(attribute));
    }
  }

  // A line at p continues the pattern when it starts (after spaces) with a placeable, or
  // when it is indented and does not start with a character that opens something else.
  bool is_value_continuation(std::size_t p) const {
    std::size_t q = peek_blank_inline(p);
    if (at(q) == '{' && q < s_.size()) return true;
    if (q == p) return false;
    if (q >= s_.size()) return false;
    char c = s_[q];
    return c != '}' && c != '.' && c != '[' && c != '*';
  }

  // Reads a value that starts on the current line or, if the rest of that line is blank, on an
  // indented line below it. When no value is found the cursor has not moved, so the caller can go
  // on to look for attributes.
  bool maybe_pattern(Pattern& out) {
    std::size_t p = peek_blank_inline(i_);
    if (!eol_at(p)) {
      i_ = p;
      parse_pattern(out, false);
      return !out.elements.empty();
    }
    std::size_t lines;
    std::size_t q = peek_blank_block(p, lines);
    if (q < s_.size() && is_value_continuation(q)) {
      i_ = q;
      parse_pattern(out, true);
      return !out.elements.empty();
    }
    return false;
  }

  // Collects raw pieces up to the first line that does not continue the value. In block form the
  // first line's indentation counts towards the common one; in inline form the first line follows
  // the '=' or ']' and has none to count. Lines indented by 4 and 6 spaces give a common
  // indentation of 4, and the second keeps 2.
  void parse_pattern(Pattern& out, bool block) {
    std::vector<RawElement> raw;
    // The maximum stands for "no indented line seen" and is turned into 0 before dedent.
    std::size_t common_indent = std::numeric_limits<std::size_t>::max();
    if (block) {
      std::size_t indent = skip_blank_inline();
      raw.push_back({RawElement::Kind::Indent, std::string(indent, ' '), nullptr});
      common_indent = indent;
    }
    while (!at_end()) {
      char c = cur();
      if (c == '\n') {
        std::size_t lines;
        std::size_t q = peek_blank_block(i_ + 1, lines);
        if (q < s_.size() && is_value_continuation(q)) {
          i_ = q;
          std::size_t indent = skip_blank_inline();
          common_indent = std::min(common_indent, indent);
          // One newline ends the current line and one more is added for each blank line skipped.
          // With a single blank line between two text lines the piece is "\n\n" plus the
          // indentation; spaces on the blank line are dropped.
          raw.push_back({RawElement::Kind::Indent, std::string(lines + 1, '\n') + std::string(indent, ' '), nullptr});
          continue;
        }
        // The newline is left unread for expect_line_end or for the search for attributes.
        break;
      }
      if (c == '{') {
        raw.push_back({RawElement::Kind::Placeable, {}, placeable()});
        continue;
      }
      if (c == '}') fail("unbalanced closing brace in text");
      std::size_t start = i_;
      while (!at_end() && cur() != '{' && cur() != '}' && cur() != '\n') ++i_;
      raw.push_back({RawElement::Kind::Text, s_.substr(start, i_ - start), nullptr});
    }
    dedent(raw, common_indent == std::numeric_limits<std::size_t>::max() ? 0 : common_indent, out);
  }

  // Removes the common indentation, joins neighbouring text and trims the end of the pattern,
  // moving the pieces out of raw.
  static void dedent(std::vector<RawElement>& raw, std::size_t common_indent, Pattern& out) {
    for (auto& element : raw) {
      if (element.kind == RawElement::Kind::Placeable) {
        out.elements.push_back({{}, std::move(element.expression)});
        continue;
      }
      if (element.kind == RawElement::Kind::Indent) {
        // The common value is the minimum over these pieces and each ends with its own spaces, so
        // the cut never reaches the newlines in front. With 6 spaces and a common 4, "\n" and 2
        // spaces remain.
        element.text.resize(element.text.size() - common_indent);
        if (element.text.empty()) continue;
      }
      // Joining keeps text made of several lines in one element, which is what Pattern::is_text
      // needs to recognise plain text.
      if (!out.elements.empty() && !out.elements.back().expression) {
        out.elements.back().text += element.text;
        continue;
      }
      out.elements.push_back({std::move(element.text), nullptr});
    }
    // Only trailing text is trimmed. A pattern ending in a placeable such as {" "} keeps that
    // blank. If nothing is left the element goes, and maybe_pattern can then report that there is
    // no value.
    if (!out.elements.empty() && !out.elements.back().expression) {
      auto& text = out.elements.back().text;
      std::size_t end = text.find_last_not_of(" \n\r");
      text.resize(end == std::string::npos ? 0 : end + 1);
      if (text.empty()) out.elements.pop_back();
    }
  }

  std::unique_ptr<Expression> placeable() {
    // The level is taken before anything is parsed, so the limit stops the recursion before it
    // goes deeper.
    Nesting nested(*this);
    expect('{');
    skip_blank();
    auto expression = select_or_inline();
    expect('}');
    return expression;
  }

  std::unique_ptr<Expression> select_or_inline() {
    // Remembered so that errors about the selector point at its start and not at the arrow behind
    // it.
    std::size_t start = i_;
    auto selector = inline_expression();
    skip_blank();
    if (cur() == '-' && at(i_ + 1) == '>') {
      using K = Expression::Kind;
      // What remains allowed as a selector is a string, a number, a variable, a function call or a
      // term attribute.
      if (selector->kind == K::Message) fail_at(start, "message references cannot be used as selectors");
      if (selector->kind == K::Term && selector->attribute.empty()) fail_at(start, "terms cannot be used as selectors");
      if (selector->kind == K::Placeable) fail_at(start, "placeables cannot be used as selectors");
      i_ += 2;
      skip_blank_inline();
      // The arrow must end its line; the first variant starts on a later one.
      expect_line_end();
      auto select = std::make_unique<Expression>();
      select->kind = K::Select;
      select->inner = std::move(selector);
      parse_variants(*select);
      return select;
    }
    // Reached only without an arrow, where a term attribute is not allowed as a value to print.
    if (selector->kind == Expression::Kind::Term && !selector->attribute.empty()) {
      fail_at(start, "term attributes can only be used as selectors");
    }
    return selector;
  }

  bool is_variant_start() const {
    std::size_t p = i_;
    if (at(p) == '*') ++p;
    return at(p) == '[' && p < s_.size();
  }

  // Reads variants until something else follows, normally the closing brace that placeable checks.
  // A variant's value ends by itself before the next '[', '*' or '}' at a line start, because
  // is_value_continuation refuses those lines.
  void parse_variants(Expression& select) {
    bool has_default = false;
    skip_blank();
    while (is_variant_start()) {
      Variant variant;
      if (cur() == '*') {
        if (has_default) fail("only one variant can be the default");
        ++i_;
        variant.is_default = true;
        has_default = true;
      }
      expect('[');
      skip_blank();
      // An identifier cannot start with '-', so a minus sign here means a number.
      if (is_digit(cur()) || cur() == '-') {
        auto number = number_literal();
        variant.is_number_key = true;
        variant.number = number->number;
        // The key keeps the spelling of the literal beside its numeric value: [1.0] gives key
        // "1.0" and number 1.
        variant.key = number->name;
      } else {
        variant.key = identifier();
      }
      skip_blank();
      expect(']');
      if (!maybe_pattern(variant.value)) fail("expected a value for the variant");
      select.variants.push_back(std::move(variant));
      // The line must end after the value, so the brace that closes the select stands on a line of
      // its own after the last variant.
      expect_line_end();
      skip_blank();
    }
    // Together with the check in the loop this gives exactly one default, so a select has a
    // variant to fall back on.
    if (select.variants.empty()) fail("expected at least one variant");
    if (!has_default) fail("expected a default variant");
  }

  // Keeps the spelling, the value and the number of fraction digits: "-3.50" gives name "-3.50",
  // number -3.5 and precision 2. The precision would be lost in the double.
  std::unique_ptr<Expression> number_literal() {
    std::size_t start = i_;
    if (cur() == '-') ++i_;
    if (!is_digit(cur())) fail("expected a number");
    while (is_digit(cur())) ++i_;
    int precision = 0;
    if (cur() == '.') {
      ++i_;
      if (!is_digit(cur())) fail("expected a digit after the decimal point");
      while (is_digit(cur())) {
        ++i_;
        ++precision;
      }
    }
    auto e = std::make_unique<Expression>();
    e->kind = Expression::Kind::Number;
    e->name = s_.substr(start, i_ - start);
    e->precision = precision;
    double value = 0;
    // On this error from_chars leaves the value unchanged and does not say in which direction the
    // range was left, so the text has to decide.
    if (std::from_chars(e->name.data(), e->name.data() + e->name.size(), value).ec == std::errc::result_out_of_range) {
      // Beyond the range of a double: infinite, as the peer reads it; below it: zero.
      const bool negative = e->name.front() == '-';
      const std::string_view digits = std::string_view(e->name).substr(negative ? 1 : 0);
      // The syntax has no exponent, so a number too large must have a nonzero digit before the
      // point, and one too small has only zeros there.
      const bool huge = digits.substr(0, digits.find('.')).find_first_not_of('0') != std::string_view::npos;
      value = huge ? HUGE_VAL : 0.0;
      if (negative) value = -value;
    }
    e->number = value;
    return e;
  }

  // Stores the decoded text in name, without quotes and with escapes resolved.
  std::unique_ptr<Expression> string_literal() {
    expect('"');
    auto e = std::make_unique<Expression>();
    e->kind = Expression::Kind::String;
    while (true) {
      // A string may not run over a line end, so a missing quote is reported on its own line.
      if (eol_at(i_)) fail("unterminated string literal");
      char c = cur();
      if (c == '"') {
        ++i_;
        break;
      }
      if (c == '\\') {
        char n = at(i_ + 1);
        if (n == '\\' || n == '"') {
          e->name += n;
          i_ += 2;
          continue;
        }
        if (n == 'u' || n == 'U') {
          std::size_t digits = n == 'u' ? 4 : 6;
          char32_t cp = 0;
          for (std::size_t k = 0; k < digits; ++k) {
            char h = at(i_ + 2 + k);
            int v = is_digit(h) ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
            if (v < 0 || i_ + 2 + k >= s_.size()) fail("invalid unicode escape sequence");
            cp = cp * 16 + static_cast<char32_t>(v);
          }
          append_utf8(e->name, cp);
          i_ += 2 + digits;
          continue;
        }
        fail("unknown escape sequence");
      }
      e->name += c;
      ++i_;
    }
    return e;
  }

  // The first character decides the kind. Blanks after the expression are left to the caller,
  // except where they lead to an argument list.
  std::unique_ptr<Expression> inline_expression() {
    using K = Expression::Kind;
    char c = cur();
    if (at_end()) fail("expected an expression");
    if (c == '{') {
      auto e = std::make_unique<Expression>();
      e->kind = K::Placeable;
      e->inner = placeable();
      return e;
    }
    // Tested before the term branch below, as both can begin with '-': "-3" is a number and
    // "-brand" a term.
    if (is_digit(c) || (c == '-' && is_digit(at(i_ + 1)))) return number_literal();
    if (c == '"') return string_literal();
    if (c == '$') {
      ++i_;
      auto e = std::make_unique<Expression>();
      e->kind = K::Variable;
      e->name = identifier();
      return e;
    }
    if (c == '-') {
      ++i_;
      auto e = std::make_unique<Expression>();
      e->kind = K::Term;
      e->name = "-" + identifier();
      // The '.' must follow the name directly, while an argument list may come after blanks or on
      // a later line.
      if (cur() == '.') {
        ++i_;
        e->attribute = identifier();
      }
      // Looks ahead with a separate position so that the cursor stays just behind the name when no
      // '(' follows.
      std::size_t p = i_;
      while (at(p) == ' ' || at(p) == '\n') ++p;
      if (at(p) == '(' && p < s_.size()) {
        i_ = p;
        e->has_arguments = true;
        call_arguments(e->arguments);
      }
      return e;
    }
    if (is_alpha(c)) {
      std::size_t start = i_;
      auto e = std::make_unique<Expression>();
      e->name = identifier();
      std::size_t p = i_;
      while (at(p) == ' ' || at(p) == '\n') ++p;
      // A bare name is a function only when '(' follows, otherwise a message reference. So the
      // upper case rule is checked only here, and digits, '_' and '-' are accepted after the first
      // letter.
      if (at(p) == '(' && p < s_.size()) {
        for (std::size_t k = 0; k < e->name.size(); ++k) {
          char f = e->name[k];
          bool ok = (f >= 'A' && f <= 'Z') || (k > 0 && (is_digit(f) || f == '_' || f == '-'));
          if (!ok) fail_at(start, "function names must be upper case");
        }
        i_ = p;
        e->kind = K::Function;
        e->has_arguments = true;
        call_arguments(e->arguments);
        return e;
      }
      e->kind = K::Message;
      if (cur() == '.') {
        ++i_;
        e->attribute = identifier();
      }
      return e;
    }
    fail("expected an inline expression");
  }

  // Calls can hold calls, so this takes a nesting level as placeable does.
  void call_arguments(CallArguments& args) {
    Nesting nested(*this);
    std::unordered_set<std::string> names;
    expect('(');
    skip_blank();
    while (cur() != ')') {
      auto expression = inline_expression();
      skip_blank();
      if (cur() == ':') {
        // The name was first read as an ordinary expression and is known to be a name only once
        // ':' appears. It must therefore look like a message reference without an attribute; "$x:
        // 1" or "a.b: 1" fails.
        if (expression->kind != Expression::Kind::Message || !expression->attribute.empty()) {
          fail("the name of a named argument must be a simple identifier");
        }
        ++i_;
        skip_blank();
        NamedArgument named;
        named.name = expression->name;
        if (cur() == '"') {
          named.value = string_literal();
        } else if (is_digit(cur()) || cur() == '-') {
          named.value = number_literal();
        } else {
          fail("named arguments take a string or number literal");
        }
        if (!names.insert(named.name).second) fail("named argument " + named.name + " given twice");
        args.named.push_back(std::move(named));
      } else {
        // Once a named argument is stored, a positional one after it is refused.
        if (!args.named.empty()) fail("positional arguments must come before named arguments");
        args.positional.push_back(std::move(expression));
      }
      skip_blank();
      if (cur() == ',') {
        ++i_;
        skip_blank();
        // Back to the loop test, which accepts ')' here, so a comma after the last argument is
        // allowed.
        continue;
      }
      break;
    }
    expect(')');
  }
};

}  // namespace

std::expected<Resource, ParseError> parse_resource(std::string_view source, std::string_view file_name) {
  // Line ends are CRLF or LF; the parser sees LF only (line numbers stay the same).
  std::string text;
  text.reserve(source.size());
  for (std::size_t k = 0; k < source.size(); ++k) {
    // Only a '\r' directly before '\n' is dropped; a lone one stays in the text.
    if (source[k] == '\r' && k + 1 < source.size() && source[k + 1] == '\n') continue;
    text += source[k];
  }
  // The parser gets its own copy, as text is still needed to count lines after a failure.
  Parser parser(text);
  try {
    return parser.parse();
  } catch (const Failure& failure) {
    std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min(failure.position, text.size())), '\n'));
    return std::unexpected(ParseError{std::string(file_name), line, failure.message});
  }
}

}  // namespace fluent
