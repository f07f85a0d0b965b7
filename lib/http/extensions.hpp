#pragma once
// Values that request layers attach to one request for the layers and the handler after them,
// found by type. Inserting a type that is present replaces it.
#include <any>
#include <typeindex>
#include <utility>
#include <vector>

namespace http {

class Extensions {
 public:
  template <class T>
  void insert(T value) {
    for (auto& [type, held] : items_)
      if (type == typeid(T)) {
        held = std::move(value);
        return;
      }
    // The page layers add four or five; growing one by one would allocate three times.
    if (items_.capacity() == 0) items_.reserve(6);
    items_.emplace_back(typeid(T), std::move(value));
  }

  template <class T>
  const T* get() const {
    for (const auto& [type, held] : items_)
      if (type == typeid(T)) return std::any_cast<T>(&held);
    return nullptr;
  }

 private:
  std::vector<std::pair<std::type_index, std::any>> items_;
};

}  // namespace http
