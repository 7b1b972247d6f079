// A store that keeps every value in memory, under a lock: a cache, a scratch
// hierarchy, or a test double for code written against zarr::Store.
//
// Any string is a key. Listings are sorted by byte value and treat '/' as the
// folder delimiter (see list_dir).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store.hpp"

namespace zarr {

class MemoryStore : public Store {
public:
    MemoryStore() = default;

    std::optional<Bytes> read(std::string_view key) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = values_.find(key);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }

    void write(std::string_view key, Bytes value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = values_.find(key);
        if (it == values_.end()) {
            values_.emplace(std::string(key), std::move(value));
        } else {
            it->second = std::move(value);
        }
    }

    bool exists(std::string_view key) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return values_.find(key) != values_.end();
    }

    // Erasing an absent key does nothing.
    void erase(std::string_view key) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = values_.find(key);
        if (it != values_.end()) values_.erase(it);
    }

    // Every key that begins with `prefix`, sorted.
    std::vector<std::string> list_prefix(std::string_view prefix) override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (auto it = values_.lower_bound(prefix); it != values_.end(); ++it) {
            if (it->first.compare(0, prefix.size(), prefix) != 0) break;
            out.push_back(it->first);
        }
        return out;
    }

    // The keys that begin with `prefix` and have no '/' after it, and the
    // distinct `prefix + name + "/"` under which the other keys lie; both sorted.
    // `prefix` is matched as a string: "a/" lists the folder a, "a/b" the keys
    // and folders in a whose names begin with b.
    DirListing list_dir(std::string_view prefix) override {
        std::lock_guard<std::mutex> lock(mutex_);
        DirListing out;
        for (auto it = values_.lower_bound(prefix); it != values_.end(); ++it) {
            const std::string& key = it->first;
            if (key.compare(0, prefix.size(), prefix) != 0) break;
            const std::size_t slash = key.find('/', prefix.size());
            if (slash == std::string::npos) {
                out.keys.push_back(key);
            } else {
                // Keys below one folder are contiguous in sorted order.
                std::string folder = key.substr(0, slash + 1);
                if (out.prefixes.empty() || out.prefixes.back() != folder)
                    out.prefixes.push_back(std::move(folder));
            }
        }
        return out;
    }

private:
    std::mutex mutex_;
    std::map<std::string, Bytes, std::less<>> values_;
};

}  // namespace zarr
