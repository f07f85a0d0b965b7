#include "geocode/reverse_cache.hpp"

#include <algorithm>
#include <bit>
#include <random>

namespace server::geocode {

namespace {

std::uint64_t mix(std::uint64_t x) {  // splitmix64's finaliser
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// A text within the string's own buffer costs nothing beyond the node. A longer one is a block of
// its length and terminator, which the allocator rounds up to its size class: steps of 16 bytes,
// and of a quarter of the power of two below for larger blocks (mimalloc's classes).
std::size_t text_charge(std::size_t length) {
  if (length < 16) return 0;  // libstdc++ keeps up to 15 bytes inline
  const std::size_t block = length + 1;
  const std::size_t step = std::max<std::size_t>(16, std::bit_floor(block) / 4);
  return (block + step - 1) / step * step;
}
std::size_t text_charge(const std::optional<std::string>& text) { return text ? text_charge(text->size()) : 0; }

// A list node of 216 bytes and a map node of 72 (served from 224- and 80-byte classes) and one or
// two bucket slots of 8, as measured by bench/geocode's heap figures.
constexpr std::size_t node_overhead = 320;

}  // namespace

std::size_t ReverseGeocodeCache::Hash::operator()(const Key& key) const {
  std::uint64_t h = seed ^ std::hash<std::string_view>{}(key.lang);
  h = mix(h ^ key.latitude);
  h = mix(h ^ key.longitude);
  return static_cast<std::size_t>(h);
}

ReverseGeocodeCache::ReverseGeocodeCache(Limits limits)
    : limits_(limits), index_(0, Hash{(std::uint64_t{std::random_device{}()} << 32) | std::random_device{}()}) {}

std::size_t ReverseGeocodeCache::charge(std::string_view lang, const ReverseGeocodeResult& place) {
  // The language is held twice: in the list entry and in the map key.
  return node_overhead + 2 * text_charge(lang.size()) + text_charge(place.country.size()) +
         text_charge(place.country_code.size()) + text_charge(place.city) + text_charge(place.county);
}

std::optional<ReverseGeocodeResult> ReverseGeocodeCache::find(std::string_view lang, double latitude,
                                                              double longitude) const {
  Key key{std::string(lang), std::bit_cast<std::uint64_t>(latitude), std::bit_cast<std::uint64_t>(longitude)};
  std::lock_guard lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return it->second->place;
}

void ReverseGeocodeCache::insert(std::string_view lang, double latitude, double longitude,
                                 const ReverseGeocodeResult& place) {
  const std::size_t cost = charge(lang, place);
  if (cost > limits_.max_bytes || limits_.max_entries == 0) return;
  Key key{std::string(lang), std::bit_cast<std::uint64_t>(latitude), std::bit_cast<std::uint64_t>(longitude)};
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(key); it != index_.end()) {
    bytes_ -= it->second->charge;
    order_.erase(it->second);
    index_.erase(it);
  }
  order_.push_back(Entry{key, place, cost});
  index_.emplace(std::move(key), std::prev(order_.end()));
  bytes_ += cost;
  evict_locked();
}

void ReverseGeocodeCache::evict_locked() {
  while (!order_.empty() && (order_.size() > limits_.max_entries || bytes_ > limits_.max_bytes)) {
    auto& oldest = order_.front();
    bytes_ -= oldest.charge;
    index_.erase(oldest.key);
    order_.pop_front();
  }
}

std::size_t ReverseGeocodeCache::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

std::size_t ReverseGeocodeCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace server::geocode
