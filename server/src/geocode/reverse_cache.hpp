#pragma once
// Answers of the reverse lookup, by language and exact point, shared by every request of the
// process. Visitors choose the points, so both the number of entries and the bytes they hold
// are bounded; past either bound the oldest entries go. Only answers are kept: a failed lookup
// is asked again next time.
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "geocode/nominatim.hpp"

namespace server::geocode {

class ReverseGeocodeCache {
 public:
  struct Limits {
    std::size_t max_entries = 8192;
    std::size_t max_bytes = 4u << 20;
  };

  explicit ReverseGeocodeCache(Limits limits);
  ReverseGeocodeCache() : ReverseGeocodeCache(Limits{}) {}

  // Points are compared by their bit patterns: 0 and -0 differ, a NaN matches only itself.
  std::optional<ReverseGeocodeResult> find(std::string_view lang, double latitude, double longitude) const;
  // Replaces an entry of the same key; an entry larger than the whole byte bound is not kept.
  void insert(std::string_view lang, double latitude, double longitude, const ReverseGeocodeResult& place);

  std::size_t size() const;
  // What the entries are charged: the heap blocks of their texts and a fixed share for the map
  // and list nodes.
  std::size_t bytes() const;

  static std::size_t charge(std::string_view lang, const ReverseGeocodeResult& place);

 private:
  struct Key {
    std::string lang;
    std::uint64_t latitude;
    std::uint64_t longitude;
    bool operator==(const Key&) const = default;
  };
  // Seeded per cache, so that chosen points cannot pile into one bucket.
  struct Hash {
    std::uint64_t seed;
    std::size_t operator()(const Key& key) const;
  };
  struct Entry {
    Key key;
    ReverseGeocodeResult place;
    std::size_t charge;
  };
  using Order = std::list<Entry>;  // oldest first

  void evict_locked();

  Limits limits_;
  mutable std::mutex mutex_;
  Order order_;
  std::unordered_map<Key, Order::iterator, Hash> index_;
  std::size_t bytes_ = 0;
};

}  // namespace server::geocode
