#pragma once
// The object type of Json: members kept in insertion order and found by a linear search, as
// nlohmann's ordered_map keeps them, with one difference: the keys are not const. With const
// keys a member cannot be moved, so every time an object's storage grows its members are
// copied, values and all (a status event copied its whole status map at its fifth member).
// Here they move.
#include <functional>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace zanu {

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class IgnoredAllocator = std::allocator<std::pair<const Key, T>>>
struct JsonObjectMap : std::vector<std::pair<Key, T>> {
  using key_type = Key;
  using mapped_type = T;
  using Container = std::vector<std::pair<Key, T>>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using value_type = typename Container::value_type;
  using key_compare = std::equal_to<>;

  // Any key type the map's keys compare with (a string, a string_view, a C string).
  template <class K>
  static constexpr bool kUsableKey = !std::is_convertible_v<K, const_iterator> && !std::is_convertible_v<K, iterator> &&
                                     std::is_invocable_v<key_compare, const Key&, K>;

  JsonObjectMap() noexcept = default;
  template <class It>
  JsonObjectMap(It first, It last) : Container(first, last) {}
  JsonObjectMap(std::initializer_list<value_type> init) : Container(init) {}

  template <class K, std::enable_if_t<kUsableKey<K>, int> = 0>
  std::pair<iterator, bool> emplace(K&& key, T&& t) {
    if (auto it = find(key); it != this->end()) return {it, false};
    Container::emplace_back(std::forward<K>(key), std::forward<T>(t));
    return {std::prev(this->end()), true};
  }
  std::pair<iterator, bool> emplace(const Key& key, T&& t) { return emplace<const Key&>(key, std::move(t)); }

  T& operator[](const Key& key) { return emplace(key, T{}).first->second; }
  template <class K, std::enable_if_t<kUsableKey<K>, int> = 0>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  const T& operator[](const Key& key) const { return at(key); }
  template <class K, std::enable_if_t<kUsableKey<K>, int> = 0>
  const T& operator[](K&& key) const {
    return at(std::forward<K>(key));
  }

  template <class K, std::enable_if_t<kUsableKey<K>, int> = 0>
  T& at(K&& key) {
    if (auto it = find(key); it != this->end()) return it->second;
    throw std::out_of_range("key not found");
  }
  T& at(const Key& key) { return at<const Key&>(key); }
  template <class K, std::enable_if_t<kUsableKey<K>, int> = 0>
  const T& at(K&& key) const {
    if (auto it = find(key); it != this->end()) return it->second;
    throw std::out_of_range("key not found");
  }
  const T& at(const Key& key) const { return at<const Key&>(key); }

  template <class K, std::enable_if_t<kUsableKey<K>, int> = 0>
  size_type erase(K&& key) {
    auto it = find(key);
    if (it == this->end()) return 0;
    Container::erase(it);
    return 1;
  }
  size_type erase(const Key& key) { return erase<const Key&>(key); }
  iterator erase(iterator pos) { return Container::erase(pos); }
  iterator erase(iterator first, iterator last) { return Container::erase(first, last); }

  template <class K, std::enable_if_t<kUsableKey<K>, int> = 0>
  size_type count(K&& key) const {
    return find(key) == this->end() ? 0 : 1;
  }
  size_type count(const Key& key) const { return count<const Key&>(key); }

  template <class K, std::enable_if_t<kUsableKey<K>, int> = 0>
  iterator find(K&& key) {
    for (auto it = this->begin(); it != this->end(); ++it)
      if (m_compare(it->first, key)) return it;
    return this->end();
  }
  iterator find(const Key& key) { return find<const Key&>(key); }
  template <class K, std::enable_if_t<kUsableKey<K>, int> = 0>
  const_iterator find(K&& key) const {
    for (auto it = this->begin(); it != this->end(); ++it)
      if (m_compare(it->first, key)) return it;
    return this->end();
  }
  const_iterator find(const Key& key) const { return find<const Key&>(key); }

  std::pair<iterator, bool> insert(value_type&& value) { return emplace(std::move(value.first), std::move(value.second)); }
  std::pair<iterator, bool> insert(const value_type& value) {
    if (auto it = find(value.first); it != this->end()) return {it, false};
    Container::push_back(value);
    return {std::prev(this->end()), true};
  }
  template <class InputIt,
            std::enable_if_t<std::is_convertible_v<typename std::iterator_traits<InputIt>::iterator_category,
                                                   std::input_iterator_tag>,
                             int> = 0>
  void insert(InputIt first, InputIt last) {
    for (auto it = first; it != last; ++it) insert(*it);
  }

 private:
  [[no_unique_address]] key_compare m_compare;
};

}  // namespace zanu
