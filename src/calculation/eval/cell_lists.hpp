#pragma once

// Flat per-cell tables for the dependency structures that hold an entry for nearly every
// formula of a workbook: the keys sorted in one vector, and per key one value or one list
// packed into a shared vector. A lookup finds the key's row through a table of where each
// row starts (for sheets whose keys fill their rows densely, as formulas filled down do),
// then searches that row; elsewhere it is a binary search over the keys. No allocation per
// entry: a hash map or a list per key cost 50 to 100 bytes per entry at a million formulas.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace gridmint::calculation::eval {

// The sheet part of a key: a position in the workbook's sheet list (`sheet`) or a sheet id.
template <class Key>
std::uint64_t sheet_of_key(const Key& key) {
    if constexpr (requires { key.sheet; })
        return key.sheet;
    else
        return key.sheet_id;
}

// Sorts each run of pairs on one row of one sheet by key, stable: an insertion sort for the
// few pairs a row mostly holds (a stable sort allocates a buffer each time).
template <class Key, class Item>
void sort_rows_by_key(std::vector<std::pair<Key, Item>>& pairs) {
    auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    for (std::size_t i = 0; i < pairs.size();) {
        std::size_t end = i + 1;
        while (end < pairs.size() && sheet_of_key(pairs[end].first) == sheet_of_key(pairs[i].first) &&
               pairs[end].first.row == pairs[i].first.row)
            ++end;
        auto first = pairs.begin() + static_cast<std::ptrdiff_t>(i);
        auto last = pairs.begin() + static_cast<std::ptrdiff_t>(end);
        if (end - i <= 16) {
            for (auto at = first + 1; at < last; ++at)
                for (auto j = at; j > first && by_key(*j, *(j - 1)); --j) std::iter_swap(j, j - 1);
        } else if (!std::is_sorted(first, last, by_key)) {
            std::stable_sort(first, last, by_key);
        }
        i = end;
    }
}

// Sorts (key, item) pairs by key, stable (the items of one key keep their order): counting
// sorts by row and then by sheet, then the few cells of each row by column. Linear in the
// pairs and the rows they span, where a comparison sort of millions of pairs was a large
// part of a graph build.
template <class Key, class Item>
void sort_by_key(std::vector<std::pair<Key, Item>>& pairs) {
    auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (std::is_sorted(pairs.begin(), pairs.end(), by_key)) return;
    // Pairs that already come row by row (what formulas filled down read lies mostly in
    // their own rows) need only each row sorted by column.
    auto by_row = [](const auto& a, const auto& b) {
        const std::uint64_t a_sheet = sheet_of_key(a.first);
        const std::uint64_t b_sheet = sheet_of_key(b.first);
        return a_sheet < b_sheet || (a_sheet == b_sheet && a.first.row < b.first.row);
    };
    if (std::is_sorted(pairs.begin(), pairs.end(), by_row)) return sort_rows_by_key(pairs);
    std::vector<std::pair<Key, Item>> scratch(pairs.size());
    std::uint32_t last_row = 0;
    for (const auto& pair : pairs) last_row = std::max(last_row, pair.first.row);
    {
        std::vector<std::size_t> starts(std::size_t{last_row} + 2, 0);
        for (const auto& pair : pairs) ++starts[std::size_t{pair.first.row} + 1];
        for (std::size_t r = 1; r < starts.size(); ++r) starts[r] += starts[r - 1];
        for (auto& pair : pairs) scratch[starts[pair.first.row]++] = std::move(pair);
    }
    std::vector<std::uint64_t> sheets;
    for (const auto& pair : scratch)
        if (sheets.empty() || sheets.back() != sheet_of_key(pair.first)) sheets.push_back(sheet_of_key(pair.first));
    std::sort(sheets.begin(), sheets.end());
    sheets.erase(std::unique(sheets.begin(), sheets.end()), sheets.end());
    if (sheets.size() > 1) {
        auto rank = [&](const Key& key) {
            return static_cast<std::size_t>(std::lower_bound(sheets.begin(), sheets.end(), sheet_of_key(key)) -
                                            sheets.begin());
        };
        std::vector<std::size_t> starts(sheets.size() + 1, 0);
        for (const auto& pair : scratch) ++starts[rank(pair.first) + 1];
        for (std::size_t s = 1; s < starts.size(); ++s) starts[s] += starts[s - 1];
        for (auto& pair : scratch) pairs[starts[rank(pair.first)]++] = std::move(pair);
    } else {
        pairs.swap(scratch);
    }
    sort_rows_by_key(pairs);
}

// Sorted keys without repeats and the position of a key among them.
template <class Key>
class SortedCellKeys {
public:
    SortedCellKeys() = default;
    // `keys` ascending without repeats.
    explicit SortedCellKeys(std::vector<Key> keys) : keys_(std::move(keys)) { index_rows(); }

    // Appends a key greater than every key held; until index_rows, a lookup is a binary
    // search over every key.
    void push_back(const Key& key) {
        if (!keys_.empty() && !(keys_.back() < key)) throw std::logic_error("sorted cell keys appended out of order");
        sheets_.clear();
        row_starts_.clear();
        keys_.push_back(key);
    }

    // A row table only where the rows the keys span on each sheet are not many more than
    // the keys, so that it costs at most a few bytes a key.
    void index_rows() {
        sheets_.clear();
        row_starts_.clear();
        keys_.shrink_to_fit();
        if (keys_.size() >= UINT32_MAX) return;
        std::uint64_t spanned = 0;
        for (std::size_t i = 0; i < keys_.size();) {
            std::size_t end = i;
            while (end < keys_.size() && sheet_of_key(keys_[end]) == sheet_of_key(keys_[i])) ++end;
            spanned += std::uint64_t{keys_[end - 1].row} - keys_[i].row + 2;
            sheets_.push_back({sheet_of_key(keys_[i]), keys_[i].row, keys_[end - 1].row, 0});
            i = end;
        }
        if (spanned > 4 * keys_.size() + 1024) {
            sheets_.clear();
            return;
        }
        row_starts_.reserve(spanned);
        std::size_t i = 0;
        for (Sheet& sheet : sheets_) {
            sheet.row_starts = row_starts_.size();
            for (std::uint64_t row = sheet.first_row;; ++row) {
                while (i < keys_.size() && sheet_of_key(keys_[i]) == sheet.sheet && keys_[i].row < row) ++i;
                row_starts_.push_back(static_cast<std::uint32_t>(i));
                if (row > sheet.last_row) break;
            }
        }
    }

    std::optional<std::size_t> find(const Key& key) const {
        auto first = keys_.begin();
        auto last = keys_.end();
        if (!sheets_.empty()) {
            auto sheet = std::lower_bound(sheets_.begin(), sheets_.end(), sheet_of_key(key),
                                          [](const Sheet& s, std::uint64_t value) { return s.sheet < value; });
            if (sheet == sheets_.end() || sheet->sheet != sheet_of_key(key) || key.row < sheet->first_row ||
                key.row > sheet->last_row)
                return std::nullopt;
            const std::size_t row = key.row - sheet->first_row;
            first = keys_.begin() + static_cast<std::ptrdiff_t>(row_starts_[sheet->row_starts + row]);
            last = keys_.begin() + static_cast<std::ptrdiff_t>(row_starts_[sheet->row_starts + row + 1]);
        }
        auto found = std::lower_bound(first, last, key);
        if (found == last || *found != key) return std::nullopt;
        return static_cast<std::size_t>(found - keys_.begin());
    }

    const std::vector<Key>& keys() const noexcept { return keys_; }
    std::size_t size() const noexcept { return keys_.size(); }
    bool empty() const noexcept { return keys_.empty(); }

    std::uint64_t bytes() const {
        return keys_.capacity() * sizeof(Key) + row_starts_.capacity() * sizeof(std::uint32_t) +
               sheets_.capacity() * sizeof(Sheet);
    }

private:
    struct Sheet {
        std::uint64_t sheet;
        std::uint32_t first_row;
        std::uint32_t last_row;
        std::size_t row_starts;  // where the sheet's rows begin in row_starts_
    };

    std::vector<Key> keys_;
    std::vector<std::uint32_t> row_starts_;  // per sheet: by row - first_row, one past the last row too
    std::vector<Sheet> sheets_;              // ascending; empty when not indexed
};

// One value per key.
template <class Key, class Value>
class CellValueTable {
public:
    CellValueTable() = default;
    // Pairs in any order; of a repeated key the first value stays.
    explicit CellValueTable(std::vector<std::pair<Key, Value>> pairs) {
        sort_by_key(pairs);
        std::vector<Key> keys;
        keys.reserve(pairs.size());
        values_.reserve(pairs.size());
        for (auto& [key, value] : pairs) {
            if (!keys.empty() && keys.back() == key) continue;
            keys.push_back(key);
            values_.push_back(std::move(value));
        }
        keys_ = SortedCellKeys<Key>(std::move(keys));
    }

    const Value* find(const Key& key) const {
        auto position = keys_.find(key);
        return position ? &values_[*position] : nullptr;
    }
    bool contains(const Key& key) const { return keys_.find(key).has_value(); }
    const Value& at(const Key& key) const {
        const Value* value = find(key);
        if (value == nullptr) throw std::out_of_range("cell value table: no such key");
        return *value;
    }
    std::size_t size() const noexcept { return keys_.size(); }
    bool empty() const noexcept { return keys_.empty(); }
    std::uint64_t bytes() const { return keys_.bytes() + values_.capacity() * sizeof(Value); }

private:
    SortedCellKeys<Key> keys_;
    std::vector<Value> values_;
};

// One value per key, for a table built in key order (appended, then sealed) that may
// still take a few writes out of order: those go to a small ordered map beside the packed
// entries, and every read sees both. A key lives in one of the two. The packed keys can be
// shared with tables kept beside the map (shared_keys); a write after that copies them.
template <class Key, class Value>
class CellMap {
public:
    struct Entry {
        const Key& first;
        const Value& second;
    };

    // Iterates in key order over both parts.
    class const_iterator {
    public:
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;
        struct Arrow {
            Entry entry;
            const Entry* operator->() const { return &entry; }
        };

        const_iterator() = default;
        const_iterator(const CellMap* map, std::size_t packed, typename std::map<Key, Value>::const_iterator loose)
            : map_(map), packed_(packed), loose_(loose) {}

        Entry operator*() const {
            if (from_loose()) return {loose_->first, loose_->second};
            return {map_->keys().keys()[packed_], map_->values_[packed_]};
        }
        Arrow operator->() const { return {**this}; }
        const_iterator& operator++() {
            if (from_loose())
                ++loose_;
            else
                ++packed_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            return a.packed_ == b.packed_ && a.loose_ == b.loose_;
        }

    private:
        bool from_loose() const {
            if (loose_ == map_->loose_.end()) return false;
            return packed_ == map_->values_.size() || loose_->first < map_->keys().keys()[packed_];
        }
        const CellMap* map_ = nullptr;
        std::size_t packed_ = 0;
        typename std::map<Key, Value>::const_iterator loose_{};
    };

    CellMap() = default;

    const_iterator begin() const { return {this, 0, loose_.begin()}; }
    const_iterator end() const { return {this, values_.size(), loose_.end()}; }
    std::size_t size() const noexcept { return values_.size() + loose_.size(); }
    bool empty() const noexcept { return size() == 0; }

    const_iterator find(const Key& key) const {
        if (auto position = keys().find(key)) return {this, *position, loose_.lower_bound(key)};
        if (auto found = loose_.find(key); found != loose_.end()) {
            auto packed = std::lower_bound(keys().keys().begin(), keys().keys().end(), key);
            return {this, static_cast<std::size_t>(packed - keys().keys().begin()), found};
        }
        return end();
    }
    bool contains(const Key& key) const { return keys().find(key).has_value() || loose_.contains(key); }
    const Value& at(const Key& key) const {
        auto found = find(key);
        if (found == end()) throw std::out_of_range("cell map: no such key");
        return found->second;
    }

    // The position of a key among the packed entries (those appended in key order), for
    // tables kept beside the map by position; none for a key written out of order or absent.
    std::optional<std::size_t> packed_position(const Key& key) const { return keys().find(key); }
    std::size_t packed_size() const noexcept { return values_.size(); }
    // The packed keys, for tables that keep an entry per packed position: they stay as they
    // are now whatever is written to the map later. None while nothing is packed.
    std::shared_ptr<const SortedCellKeys<Key>> shared_keys() const { return keys_; }

    // Appends after the largest key, else writes out of order; the hint is not used.
    template <class V>
    void emplace_hint(const const_iterator&, const Key& key, V&& value) {
        insert_or_assign(key, std::forward<V>(value));
    }
    template <class V>
    void insert_or_assign(const Key& key, V&& value) {
        // A key past the largest packed one is appended without a search, as a map built in
        // key order writes every key (unless an erase left it among the out-of-order writes).
        if ((keys().empty() || keys().keys().back() < key) && (loose_.empty() || !loose_.contains(key))) {
            own_keys().push_back(key);
            values_.push_back(std::forward<V>(value));
            return;
        }
        if (auto position = keys().find(key)) {
            values_[*position] = std::forward<V>(value);
        } else if (auto found = loose_.find(key); found != loose_.end()) {
            found->second = std::forward<V>(value);
        } else {
            loose_.emplace(key, std::forward<V>(value));
        }
    }
    std::size_t erase(const Key& key) {
        if (loose_.erase(key) > 0) return 1;
        auto position = keys().find(key);
        if (!position) return 0;
        std::vector<Key> kept = keys().keys();
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(*position));
        values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(*position));
        keys_ = std::make_shared<SortedCellKeys<Key>>(std::move(kept));
        return 1;
    }
    // Indexes the packed keys once the appends are done.
    void seal() {
        if (keys_) own_keys().index_rows();
        values_.shrink_to_fit();
    }

    std::uint64_t bytes() const {
        constexpr std::uint64_t map_node = 48;
        return keys().bytes() + values_.capacity() * sizeof(Value) +
               loose_.size() * (map_node + sizeof(Key) + sizeof(Value));
    }

private:
    const SortedCellKeys<Key>& keys() const {
        static const SortedCellKeys<Key> none;
        return keys_ ? *keys_ : none;
    }
    // The packed keys to write, copied first when a table beside the map shares them.
    SortedCellKeys<Key>& own_keys() {
        if (!keys_)
            keys_ = std::make_shared<SortedCellKeys<Key>>();
        else if (keys_.use_count() > 1)
            keys_ = std::make_shared<SortedCellKeys<Key>>(*keys_);
        return *keys_;
    }

    std::shared_ptr<SortedCellKeys<Key>> keys_;
    std::vector<Value> values_;
    std::map<Key, Value> loose_;
};

// A list of items per key, the lists packed one after another. The keys are its own, or
// the leading keys of a table shared with the map the lists were built beside (a list per
// formula of the formula map, say), which then need not be held twice.
template <class Key, class Item>
class CellLists {
public:
    // Iterates (key, list) in key order.
    class const_iterator {
    public:
        using value_type = std::pair<const Key&, std::span<const Item>>;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;
        const_iterator() = default;
        const_iterator(const CellLists* lists, std::size_t position) : lists_(lists), position_(position) {}
        value_type operator*() const { return {lists_->key(position_), lists_->list(position_)}; }
        const_iterator& operator++() {
            ++position_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++position_;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            return a.position_ == b.position_;
        }

    private:
        const CellLists* lists_ = nullptr;
        std::size_t position_ = 0;
    };

    CellLists() = default;
    // Pairs in any order; each key's list comes out ascending without repeats.
    explicit CellLists(std::vector<std::pair<Key, Item>> pairs) {
        sort_by_key(pairs);
        std::vector<Key> keys;
        items_.reserve(pairs.size());
        for (std::size_t i = 0; i < pairs.size();) {
            std::size_t end = i + 1;
            while (end < pairs.size() && pairs[end].first == pairs[i].first) ++end;
            keys.push_back(pairs[i].first);
            const std::size_t first = items_.size();
            for (std::size_t j = i; j < end; ++j) items_.push_back(std::move(pairs[j].second));
            auto list_begin = items_.begin() + static_cast<std::ptrdiff_t>(first);
            if (!std::is_sorted(list_begin, items_.end())) std::sort(list_begin, items_.end());
            items_.erase(std::unique(list_begin, items_.end()), items_.end());
            push_start(items_.size());
            i = end;
        }
        items_.shrink_to_fit();
        keys_ = SortedCellKeys<Key>(std::move(keys));
    }

    // From lists already packed: `keys` ascending without repeats, `starts` where each list
    // begins in `items` (one past the last too), each list ascending without repeats.
    CellLists(std::vector<Key> keys, const std::vector<std::uint64_t>& starts, std::vector<Item> items)
        : keys_(std::move(keys)), items_(std::move(items)) {
        if (starts.size() != keys_.size() + 1 || starts.back() != items_.size() || starts.front() != 0)
            throw std::logic_error("cell lists: starts do not match the keys and items");
        starts_.reserve(starts.size());
        for (std::size_t i = 1; i < starts.size(); ++i) push_start(starts[i]);
    }

    // Lists for the keys of `keys` in their order, appended one by one from the first key
    // on (the lists may stop before the last key).
    explicit CellLists(std::shared_ptr<const SortedCellKeys<Key>> keys) : shared_keys_(std::move(keys)) {}

    // Appends the list of a key greater than every key held, as given (with shared keys: the
    // next of them); `seal` then indexes the keys for quick lookups.
    void append(const Key& key, std::span<const Item> items) {
        if (shared_keys_) {
            if (size() >= shared_keys_->size() || shared_keys_->keys()[size()] != key)
                throw std::logic_error("cell lists appended off their shared keys");
        } else {
            keys_.push_back(key);
        }
        items_.insert(items_.end(), items.begin(), items.end());
        push_start(items_.size());
    }
    void seal() {
        if (!shared_keys_) keys_.index_rows();
        starts_.shrink_to_fit();
        wide_starts_.shrink_to_fit();
        items_.shrink_to_fit();
    }

    // The key's list; empty when the key has none.
    std::span<const Item> find(const Key& key) const {
        auto found = position(key);
        return found ? list(*found) : std::span<const Item>{};
    }
    bool contains(const Key& key) const { return position(key).has_value(); }
    std::optional<std::size_t> position(const Key& key) const {
        auto found = keys().find(key);
        if (found && *found >= size()) return std::nullopt;
        return found;
    }
    std::span<const Item> at(const Key& key) const {
        auto found = position(key);
        if (!found) throw std::out_of_range("cell lists: no such key");
        return list(*found);
    }

    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

    friend bool operator==(const CellLists& a, const CellLists& b) {
        if (a.size() != b.size() || !std::ranges::equal(a.items_, b.items_)) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a.key(i) != b.key(i) || a.start(i + 1) != b.start(i + 1)) return false;
        return true;
    }

    // By position, in key order.
    std::size_t size() const noexcept { return (wide_starts_.empty() ? starts_.size() : wide_starts_.size()) - 1; }
    bool empty() const noexcept { return size() == 0; }
    const Key& key(std::size_t position) const { return keys().keys()[position]; }
    std::span<const Item> list(std::size_t position) const {
        const std::uint64_t first = start(position);
        return std::span<const Item>(items_).subspan(first, start(position + 1) - first);
    }

    // The bytes held here (shared keys are the map's).
    std::uint64_t bytes() const {
        return (shared_keys_ ? 0 : keys_.bytes()) + starts_.capacity() * sizeof(std::uint32_t) +
               wide_starts_.capacity() * sizeof(std::uint64_t) + items_.capacity() * sizeof(Item);
    }

private:
    const SortedCellKeys<Key>& keys() const { return shared_keys_ ? *shared_keys_ : keys_; }
    std::uint64_t start(std::size_t position) const {
        return wide_starts_.empty() ? starts_[position] : wide_starts_[position];
    }
    void push_start(std::uint64_t start) {
        if (wide_starts_.empty()) {
            if (start <= UINT32_MAX) {
                starts_.push_back(static_cast<std::uint32_t>(start));
                return;
            }
            wide_starts_.assign(starts_.begin(), starts_.end());
            starts_ = {};
        }
        wide_starts_.push_back(start);
    }

    SortedCellKeys<Key> keys_;
    std::shared_ptr<const SortedCellKeys<Key>> shared_keys_;  // in place of keys_ when set
    // Where each list begins in items_, by position, and one past the last: 32 bits while
    // the items fit them, else all of them in wide_starts_.
    std::vector<std::uint32_t> starts_{0};
    std::vector<std::uint64_t> wide_starts_;
    std::vector<Item> items_;
};

}  // namespace gridmint::calculation::eval
