/*
 * Holds shared ownership of objects of unrelated types, filed under the static type given at
 * registration and looked up by that same type.
 */
#pragma once
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace parlova {

// The managed states of the process, each registered once under its type.
class StateRegistry {
 public:
  template <class T>
  T& manage(std::shared_ptr<T> state) {
    auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), state);
    // A duplicate leaves the first state in place and throws before `order_` grows.
    if (!inserted) throw std::logic_error(std::string("state registered twice: ") + typeid(T).name());
    order_.push_back(std::type_index(typeid(T)));
    return *state;
  }

  template <class T>
  std::shared_ptr<T> find() const {
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    // The key proves the erased pointer was stored as T; asking for a base class finds nothing.
    return std::static_pointer_cast<T>(it->second);
  }

  std::size_t size() const { return states_.size(); }
  const std::vector<std::type_index>& order() const { return order_; }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  // Registration order, which the hash map does not keep.
  std::vector<std::type_index> order_;
};

}  // namespace parlova
