#pragma once
// A bundle: the messages of one locale, with the plural rules and number formatting of that locale.
#include <expected>
#include <memory>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/fluent/syntax.hpp"
#include "lib/fluent/value.hpp"

namespace fluent {

namespace detail {

// Little-endian on every host, so that a hash made while compiling equals the one made at run time.
constexpr std::uint64_t load8(const char* p) noexcept {
  if consteval {
    std::uint64_t w = 0;
    for (int i = 0; i < 8; ++i) w |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return w;
  } else {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    return w;
  }
}

// Ids are short ASCII texts: the hash mixes the length with the first, middle and last eight
// bytes (independent multiplies); the table compares whole ids anyway.
constexpr std::uint64_t hash_id(std::string_view s) noexcept {
  const char* p = s.data();
  std::size_t n = s.size();
  std::uint64_t h;
  if (n >= 8) {
    h = (load8(p) * 0x9E3779B97F4A7C15ull) ^ (load8(p + n - 8) * 0xC2B2AE3D27D4EB4Full) ^
        (load8(p + n / 2 - 4) * 0x165667B19E3779F9ull) ^ n;
  } else {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < n; ++i) w |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    h = (w * 0x9E3779B97F4A7C15ull) ^ n;
  }
  return h ^ (h >> 31);
}

inline std::uint32_t load4(const char* p) noexcept {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// Two ids of n bytes alike; most ids are 4 to 16 bytes, which take two overlapping loads a side.
inline bool same_id(const char* a, const char* b, std::size_t n) noexcept {
  if (n >= 8) {
    if (n <= 16) return ((load8(a) ^ load8(b)) | (load8(a + n - 8) ^ load8(b + n - 8))) == 0;
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (load8(a + i) != load8(b + i)) return false;
    return load8(a + n - 8) == load8(b + n - 8);
  }
  if (n >= 4) return ((load4(a) ^ load4(b)) | (load4(a + n - 4) ^ load4(b + n - 4))) == 0;
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace detail

// An id with its hash. Written as a literal, the hash is made while compiling, so a lookup of a
// fixed id only probes; any other text is hashed when the Id is made.
class Id {
 public:
  template <std::size_t N>
  consteval Id(const char (&literal)[N]) noexcept  // NOLINT(google-explicit-constructor)
      : text_(literal, N - 1), hash_(detail::hash_id(text_)) {}
  constexpr Id(std::string_view text) noexcept : text_(text), hash_(detail::hash_id(text)) {}  // NOLINT
  Id(const std::string& text) noexcept : Id(std::string_view(text)) {}                          // NOLINT

  constexpr std::string_view text() const noexcept { return text_; }
  constexpr std::uint64_t hash() const noexcept { return hash_; }

 private:
  std::string_view text_;
  std::uint64_t hash_;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept;
};

// An open-addressing table from id texts to small values: lookups are the hot path of every
// page. The texts are kept by the caller and must outlive the table; the values sit in the slots,
// beside the hash, so a hit reads one slot. Lookups hash the id once and compare it in words.
template <class Value>
class IdTable {
 public:
  const Value* find(Id id) const noexcept {
    if (slots_.empty()) return nullptr;
    const std::uint64_t h = id.hash();
    const std::string_view text = id.text();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t k = home(h);; k = (k + 1) & mask) {
      const Slot& slot = slots_[k];
      if (!slot.key) return nullptr;
      if (slot.hash == h && slot.size == text.size() && detail::same_id(slot.key, text.data(), text.size()))
        return &slot.value;
    }
  }
  bool contains(std::string_view id) const noexcept { return find(id) != nullptr; }
  std::size_t size() const noexcept { return size_; }

  // The id must not be in the table yet.
  void insert(std::string_view id, Value value) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    // A free slot has no key; a text's data is never null, even when the text is empty.
    place(Slot{detail::hash_id(id), id.data() ? id.data() : "", id.size(), std::move(value)});
    ++size_;
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    const char* key = nullptr;  // the id, kept here to spare a load; null in a free slot
    std::size_t size = 0;
    Value value{};
  };
  // The slot a hash starts from: its top bits, which the hash's multiplications make depend on
  // every byte it reads. Ids share long prefixes ("add-offer-..."), and the low bits alone gave
  // long runs.
  std::size_t home(std::uint64_t h) const noexcept { return static_cast<std::size_t>(h >> shift_); }
  void place(Slot slot) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t k = home(slot.hash);
    while (slots_[k].key) k = (k + 1) & mask;
    slots_[k] = std::move(slot);
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots_.size()));
    for (Slot& slot : old)
      if (slot.key) place(std::move(slot));
  }
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  unsigned shift_ = 64;
};

// A bundle's messages by id.
class MessageTable {
 public:
  const Message* find(std::string_view id) const noexcept {
    const Message* const* found = table_.find(id);
    return found ? *found : nullptr;
  }
  bool contains(std::string_view id) const noexcept { return table_.contains(id); }
  void insert(const Message* message) { table_.insert(message->id, message); }

 private:
  IdTable<const Message*> table_;
};

class LocaleRules;  // ICU plural rules and number formatters (bundle.cpp)

class Bundle {
 public:
  // Fails when ICU has no plural rules for the locale.
  static std::expected<Bundle, std::string> create(std::string_view locale);

  Bundle(Bundle&&) noexcept;
  Bundle& operator=(Bundle&&) noexcept;
  ~Bundle();

  const std::string& locale() const { return locale_; }

  // Adds every message and term; an id the bundle already holds fails (nothing is added then).
  std::expected<void, std::string> add_resource(std::shared_ptr<const Resource> resource);

  const Message* get_message(std::string_view id) const { return messages_.find(id); }
  // Every message of every resource, in the order they were added.
  template <class F>
  void for_each_message(F&& f) const {
    for (const auto& resource : resources_)
      for (const Message& message : resource->messages) f(message);
  }
  bool has_message(std::string_view id) const { return get_message(id) != nullptr; }

  // Wrap placeables in U+2068 ... U+2069 (on by default).
  void set_use_isolating(bool on) { use_isolating_ = on; }

  // Appends the formatted pattern to out. Problems (an unknown variable, message, term or
  // function, a cycle) are reported in errors when given; the text shows them in braces.
  void format_pattern(const Pattern& pattern, const Args* args, std::string& out,
                      std::vector<std::string>* errors = nullptr) const;
  std::string format_pattern(const Pattern& pattern, const Args* args,
                             std::vector<std::string>* errors = nullptr) const {
    std::string out;
    format_pattern(pattern, args, out, errors);
    return out;
  }

  // The formatted pattern: a plain-text pattern is returned as it stands (no copy), any other
  // is formatted into scratch (cleared first) and a view of it returned.
  std::string_view format_view(const Pattern& pattern, const Args* args, std::string& scratch,
                               std::vector<std::string>* errors = nullptr) const {
    if (pattern.is_text()) return pattern.elements[0].text;
    scratch.clear();
    format_pattern(pattern, args, scratch, errors);
    return scratch;
  }

  // Number text and plural category as this bundle's locale writes them.
  void format_number(const Number& number, std::string& out) const;
  std::string_view plural_category(const Number& number) const;

 private:
  explicit Bundle(std::string locale);
  friend class Scope;

  std::string locale_;
  bool use_isolating_ = true;
  std::unique_ptr<LocaleRules> rules_;
  std::vector<std::shared_ptr<const Resource>> resources_;
  MessageTable messages_;
  std::unordered_map<std::string, const Message*, StringHash, std::equal_to<>> terms_;
};

}  // namespace fluent
