#include "geocode/reverse_cache.hpp"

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

std::size_t text_charge(const std::optional<std::string>& text) { return text ? text->size() : 0; }

// A list node, a map node with its bucket slot, and the entry's own members; the language is
// held twice (list entry and map key).
constexpr std::size_t node_overhead = 160;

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
  return node_overhead + 2 * lang.size() + place.country.size() + place.country_code.size() + text_charge(place.city) +
         text_charge(place.county);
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
