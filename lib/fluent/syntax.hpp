#pragma once
// Fluent syntax: the tree of one resource and its parser.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fluent {

struct Expression;

struct PatternElement {
  std::string text;                   // used when expression is null
  std::unique_ptr<Expression> expression;
};

struct Pattern {
  std::vector<PatternElement> elements;
  // The whole pattern when it is plain text (the common case, formatted without a walk).
  bool is_text() const { return elements.size() == 1 && !elements[0].expression; }
};

struct NamedArgument {
  std::string name;
  std::unique_ptr<Expression> value;  // a string or number literal
};

struct CallArguments {
  std::vector<std::unique_ptr<Expression>> positional;
  std::vector<NamedArgument> named;
};

struct Variant {
  bool is_number_key = false;
  std::string key;     // identifier key
  double number = 0;   // number key
  bool is_default = false;
  Pattern value;
};

struct Expression {
  enum class Kind { String, Number, Variable, Message, Term, Function, Placeable, Select };
  Kind kind;
  std::string name;       // string value, variable, message, term or function name
  std::string attribute;  // message or term attribute, empty when none
  double number = 0;
  int precision = 0;      // fraction digits of a number literal
  bool has_arguments = false;
  CallArguments arguments;
  std::unique_ptr<Expression> inner;  // placeable content or selector
  std::vector<Variant> variants;
};

struct Attribute {
  std::string id;
  Pattern value;
};

struct Message {
  std::string id;  // terms keep their leading '-'
  bool has_value = false;
  Pattern value;
  std::vector<Attribute> attributes;
  const Pattern* attribute(std::string_view name) const {
    for (const auto& attribute : attributes) {
      if (attribute.id == name) return &attribute.value;
    }
    return nullptr;
  }
};

struct Resource {
  std::vector<Message> messages;
  std::vector<Message> terms;
};

struct ParseError {
  std::string file;
  std::size_t line = 0;  // 1-based
  std::string message;
  std::string describe() const;  // "file:line: message"
};

// Parses one resource. Any syntax error fails the whole resource with the file name and line.
std::expected<Resource, ParseError> parse_resource(std::string_view source, std::string_view file_name);

}  // namespace fluent
