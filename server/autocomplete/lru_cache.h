#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace server::autocomplete {

/// A map of at most `capacity` entries that forgets the least recently used
/// one to make room. Not thread-safe: the owner locks around it.
template <class Key_, class Value_>
class LruCache {
public:
    /// @throws std::invalid_argument for a capacity of 0.
    explicit LruCache(std::size_t capacity) : my_capacity(capacity) {
        if (capacity == 0) {
            throw std::invalid_argument("LruCache: capacity must be positive");
        }
    }

    /// The value under `key`, which becomes the most recently used entry;
    /// std::nullopt when absent.
    std::optional<Value_> Get(const Key_& key) {
        const auto it = my_map.find(key);
        if (it == my_map.end()) {
            return std::nullopt;
        }
        my_order.splice(my_order.begin(), my_order, it->second);
        return it->second->second;
    }

    /// Stores `value` under `key` as the most recently used entry, replacing
    /// an entry with that key or else evicting the least recently used one
    /// when the cache is full.
    void Add(const Key_& key, Value_ value) {
        if (const auto it = my_map.find(key); it != my_map.end()) {
            it->second->second = std::move(value);
            my_order.splice(my_order.begin(), my_order, it->second);
            return;
        }
        if (my_map.size() == my_capacity) {
            my_map.erase(my_order.back().first);
            my_order.pop_back();
        }
        my_order.emplace_front(key, std::move(value));
        my_map.emplace(key, my_order.begin());
    }

    /// Whether `key` is held; does not change the order.
    bool Contains(const Key_& key) const { return my_map.count(key) != 0; }
    std::size_t Size() const noexcept { return my_map.size(); }
    std::size_t Capacity() const noexcept { return my_capacity; }

private:
    using Entry = std::pair<Key_, Value_>;
    std::size_t my_capacity;
    /// Most recently used first.
    std::list<Entry> my_order;
    std::unordered_map<Key_, typename std::list<Entry>::iterator> my_map;
};

/// An LruCache shared by threads: each look-up and each store holds the
/// lock, but building a missing value does not, so one slow build does not
/// stall the look-ups of other keys. Two threads that miss the same key at
/// once both build it; the later store wins, and both values are equal.
template <class Key_, class Value_>
class LockedLruCache {
public:
    /// @throws std::invalid_argument for a capacity of 0.
    explicit LockedLruCache(std::size_t capacity) : my_cache(capacity) {}

    /// The value under `key`; when absent, `build()` (run without the lock)
    /// made, stored and returned. What `build` throws is thrown on and
    /// nothing is stored.
    template <class Build_>
    Value_ GetOrBuild(const Key_& key, Build_&& build) {
        {
            std::lock_guard<std::mutex> guard(my_lock);
            if (auto cached = my_cache.Get(key)) {
                return *std::move(cached);
            }
        }
        Value_ built = std::forward<Build_>(build)();
        std::lock_guard<std::mutex> guard(my_lock);
        my_cache.Add(key, built);
        return built;
    }

private:
    std::mutex my_lock;
    LruCache<Key_, Value_> my_cache;
};

} // namespace server::autocomplete
