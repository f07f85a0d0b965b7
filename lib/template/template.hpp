#pragma once
// A text with named slots, "{{name}}", split once into literal runs and slots. The names a
// template must have are given with it and checked both ways when it is made, so that a slot
// without a filler or a filler without a slot is an error at once, never a gap in a page:
//
//   enum Slot { title, body };
//   static const tmpl::Template page(text, {"title", "body"});
//   page.render(out, [&](std::string& out, std::size_t slot) {
//     switch (slot) { case title: ...; case body: ...; }
//   });
//
// Everything outside the slots is written as it stands.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tmpl {

class Template {
 public:
  // Throws std::invalid_argument naming the fault: an unclosed "{{", a slot not among `names`,
  // a name without a slot.
  Template(std::string_view text, std::initializer_list<std::string_view> names);

  // Appends the text with each slot filled by fill(out, index of its name).
  template <class Fill>
  void render(std::string& out, Fill&& fill) const {
    out.reserve(out.size() + literal_size_);
    for (const Piece& piece : pieces_) {
      out.append(piece.literal);
      if (piece.slot != no_slot) fill(out, piece.slot);
    }
  }

  // The bytes outside the slots.
  std::size_t literal_size() const { return literal_size_; }

 private:
  static constexpr std::size_t no_slot = static_cast<std::size_t>(-1);
  struct Piece {
    std::string_view literal;
    std::size_t slot = no_slot;  // the slot after the literal
  };
  std::vector<Piece> pieces_;
  std::size_t literal_size_ = 0;
};

}  // namespace tmpl
