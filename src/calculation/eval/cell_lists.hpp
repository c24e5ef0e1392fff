#pragma once

// Flat per-cell tables for the dependency structures that hold an entry for nearly every
// formula of a workbook: the keys sorted in one vector, and per key one value or one list
// packed into a shared vector. A lookup finds the key's row through a table of where each
// row starts (for sheets whose keys fill their rows densely, as formulas filled down do),
// then searches that row; elsewhere it is a binary search over the keys. No allocation per
// entry: a hash map or a list per key cost 50 to 100 bytes per entry at a million formulas.

#include <algorithm>
#include <array>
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
#include "base/stepping_iterator.hpp"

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
        while (end < pairs.size() &&
               sheet_of_key(pairs[end].first) == sheet_of_key(pairs[i].first) &&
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
    for (const auto& pair : pairs) last_row = std::max<std::uint32_t>(last_row, pair.first.row);
    {
        std::vector<std::size_t> starts(std::size_t{last_row} + 2, 0);
        for (const auto& pair : pairs) ++starts[std::size_t{pair.first.row} + 1];
        for (std::size_t r = 1; r < starts.size(); ++r) starts[r] += starts[r - 1];
        for (auto& pair : pairs) scratch[starts[pair.first.row]++] = std::move(pair);
    }
    std::vector<std::uint64_t> sheets;
    for (const auto& pair : scratch)
        if (sheets.empty() || sheets.back() != sheet_of_key(pair.first))
            sheets.push_back(sheet_of_key(pair.first));
    std::sort(sheets.begin(), sheets.end());
    sheets.erase(std::unique(sheets.begin(), sheets.end()), sheets.end());
    if (sheets.size() > 1) {
        auto rank = [&](const Key& key) {
            return static_cast<std::size_t>(
                std::lower_bound(sheets.begin(), sheets.end(), sheet_of_key(key)) - sheets.begin());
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

    // Room for `count` keys, appended without a growth.
    void reserve(std::size_t count) { keys_.reserve(count); }

    // Appends a key greater than every key held; until index_rows, a lookup is a binary
    // search over every key.
    void push_back(const Key& key) {
        if (!keys_.empty() && !(keys_.back() < key))
            throw std::logic_error("sorted cell keys appended out of order");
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
                while (i < keys_.size() && sheet_of_key(keys_[i]) == sheet.sheet &&
                       keys_[i].row < row)
                    ++i;
                row_starts_.push_back(static_cast<std::uint32_t>(i));
                if (row > sheet.last_row) break;
            }
        }
    }

    std::optional<std::size_t> find(const Key& key) const {
        auto first = keys_.begin();
        auto last = keys_.end();
        if (!sheets_.empty()) {
            auto sheet = std::lower_bound(
                sheets_.begin(), sheets_.end(), sheet_of_key(key),
                [](const Sheet& s, std::uint64_t value) { return s.sheet < value; });
            if (sheet == sheets_.end() || sheet->sheet != sheet_of_key(key) ||
                key.row < sheet->first_row || key.row > sheet->last_row)
                return std::nullopt;
            const std::size_t row = key.row - sheet->first_row;
            first =
                keys_.begin() + static_cast<std::ptrdiff_t>(row_starts_[sheet->row_starts + row]);
            last = keys_.begin() +
                   static_cast<std::ptrdiff_t>(row_starts_[sheet->row_starts + row + 1]);
        }
        auto found = std::lower_bound(first, last, key);
        if (found == last || *found != key) return std::nullopt;
        return static_cast<std::size_t>(found - keys_.begin());
    }

    // find, first trying `guess` (any number: one past the keys is no position).
    std::optional<std::size_t> find_near(const Key& key, std::size_t guess) const {
        if (guess < keys_.size() && keys_[guess] == key) return guess;
        return find(key);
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
    std::vector<std::uint32_t>
        row_starts_;             // per sheet: by row - first_row, one past the last row too
    std::vector<Sheet> sheets_;  // ascending; empty when not indexed
};

// Guesses where in key order the n-th cell of a formula's list stands, from where the n-th
// cell of the last list of the same column stood: down a filled column both the formula
// and the cells it reads move by the same number of keys. Only a hint for find_near, so a
// wrong guess costs one comparison.
class NearbyPositions {
public:
    std::size_t guess(std::uint32_t column, std::size_t item, std::size_t from) const {
        return from + distances_[slot(column, item)];
    }
    void found(std::uint32_t column, std::size_t item, std::size_t from, std::size_t at) {
        distances_[slot(column, item)] = at - from;  // modulo 2^64, as guess adds it
    }

private:
    static std::size_t slot(std::uint32_t column, std::size_t item) {
        return (column % 32) * 8 + item % 8;
    }
    std::array<std::size_t, 256> distances_{};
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
        const_iterator(const CellMap* map, std::size_t packed,
                       typename std::map<Key, Value>::const_iterator loose)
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
    // The map of `keys` (ascending, without repeats) and their values, as sealed.
    CellMap(std::vector<Key> keys, std::vector<Value> values)
        : keys_(std::make_shared<SortedCellKeys<Key>>(std::move(keys))),
          values_(std::move(values)) {
        if (keys_->size() != values_.size())
            throw std::logic_error("cell map: a value for each key");
        values_.shrink_to_fit();
    }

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
    bool contains(const Key& key) const {
        return keys().find(key).has_value() || loose_.contains(key);
    }
    const Value& at(const Key& key) const {
        auto found = find(key);
        if (found == end()) throw std::out_of_range("cell map: no such key");
        return found->second;
    }

    // The position of a key among the packed entries (those appended in key order), for
    // tables kept beside the map by position; none for a key written out of order or absent.
    std::optional<std::size_t> packed_position(const Key& key) const { return keys().find(key); }
    std::size_t packed_size() const noexcept { return values_.size(); }
    // The value of the packed entry at `position` (below packed_size()).
    const Value& packed_value(std::size_t position) const noexcept { return values_[position]; }
    // The packed keys, for tables that keep an entry per packed position: they stay as they
    // are now whatever is written to the map later. None while nothing is packed.
    std::shared_ptr<const SortedCellKeys<Key>> shared_keys() const { return keys_; }

    // Room for `count` entries appended in key order.
    void reserve(std::size_t count) {
        own_keys().reserve(count);
        values_.reserve(count);
    }

    // Appends after the largest key, else writes out of order; the hint is not used.
    template <class V>
    void emplace_hint(const const_iterator&, const Key& key, V&& value) {
        insert_or_assign(key, std::forward<V>(value));
    }
    template <class V>
    void insert_or_assign(const Key& key, V&& value) {
        // A key past the largest packed one is appended without a search, as a map built in
        // key order writes every key (unless an erase left it among the out-of-order writes).
        if ((keys().empty() || keys().keys().back() < key) &&
            (loose_.empty() || !loose_.contains(key))) {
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

// Where each of a run of packed lists begins in its items, and one past the last: 32 bits
// each while the items fit them, else 64 bits each.
class ListStarts {
public:
    std::uint64_t operator[](std::size_t list) const {
        return wide_.empty() ? narrow_[list] : wide_[list];
    }
    // The lists so far.
    std::size_t lists() const noexcept {
        return (wide_.empty() ? narrow_.size() : wide_.size()) - 1;
    }
    // Ends the next list at `end`.
    void push(std::uint64_t end) {
        if (wide_.empty()) {
            if (end <= UINT32_MAX) {
                narrow_.push_back(static_cast<std::uint32_t>(end));
                return;
            }
            wide_.assign(narrow_.begin(), narrow_.end());
            narrow_ = {};
        }
        wide_.push_back(end);
    }
    void shrink_to_fit() {
        narrow_.shrink_to_fit();
        wide_.shrink_to_fit();
    }
    void reserve(std::size_t lists) {
        if (wide_.empty()) narrow_.reserve(lists + 1);
    }
    std::uint64_t bytes() const {
        return narrow_.capacity() * sizeof(std::uint32_t) +
               wide_.capacity() * sizeof(std::uint64_t);
    }

private:
    std::vector<std::uint32_t> narrow_{0};
    std::vector<std::uint64_t> wide_;
};

// What lists kept per key have in common: the keys, their own or the leading keys of a
// table shared with the map the lists were built beside (a list per formula of the formula
// map, say), which then need not be held twice; lookups of a key's list; iteration of
// (key, list) in key order. `Lists` gives size() and list(position) returning `List`.
template <class Lists, class Key, class List>
class KeyedLists {
public:
    // Iterates (key, list) in key order.
    class const_iterator : public base::SteppingIterator<const_iterator> {
    public:
        using value_type = std::pair<const Key&, List>;
        const_iterator() = default;
        const_iterator(const Lists* lists, std::size_t position)
            : base::SteppingIterator<const_iterator>(position), lists_(lists) {}
        value_type operator*() const { return {lists_->key(this->at_), lists_->list(this->at_)}; }

    private:
        const Lists* lists_ = nullptr;
    };

    // The key's list; empty when the key has none.
    List find(const Key& key) const {
        auto found = position(key);
        return found ? lists().list(*found) : List{};
    }
    bool contains(const Key& key) const { return position(key).has_value(); }
    std::optional<std::size_t> position(const Key& key) const {
        return within_lists(keys().find(key));
    }
    // position, first trying `guess`.
    std::optional<std::size_t> position_near(const Key& key, std::size_t guess) const {
        return within_lists(keys().find_near(key, guess));
    }
    List at(const Key& key) const {
        auto found = position(key);
        if (!found) throw std::out_of_range("cell lists: no such key");
        return lists().list(*found);
    }

    const_iterator begin() const { return {&lists(), 0}; }
    const_iterator end() const { return {&lists(), lists().size()}; }
    bool empty() const noexcept { return lists().size() == 0; }
    // By position, in key order.
    const Key& key(std::size_t position) const { return keys().keys()[position]; }
    // The key table shared with the map the lists were built beside; null for keys of
    // their own.
    const std::shared_ptr<const SortedCellKeys<Key>>& shared_key_table() const noexcept {
        return shared_keys_;
    }

protected:
    KeyedLists() = default;
    explicit KeyedLists(std::vector<Key> keys) : keys_(std::move(keys)) {}
    explicit KeyedLists(std::shared_ptr<const SortedCellKeys<Key>> keys)
        : shared_keys_(std::move(keys)) {}

    const SortedCellKeys<Key>& keys() const { return shared_keys_ ? *shared_keys_ : keys_; }
    // Takes the key of the next list, a key greater than every key held (with shared keys:
    // the next of them).
    void append_key(const Key& key) {
        if (shared_keys_) {
            if (lists().size() >= shared_keys_->size() ||
                shared_keys_->keys()[lists().size()] != key)
                throw std::logic_error("cell lists appended off their shared keys");
        } else {
            keys_.push_back(key);
        }
    }
    // Indexes the keys once the appends are done.
    void seal_keys() {
        if (!shared_keys_) keys_.index_rows();
    }
    // The bytes the keys hold here (shared keys are the map's).
    std::uint64_t key_bytes() const { return shared_keys_ ? 0 : keys_.bytes(); }

    SortedCellKeys<Key> keys_;
    std::shared_ptr<const SortedCellKeys<Key>> shared_keys_;  // in place of keys_ when set

private:
    const Lists& lists() const { return static_cast<const Lists&>(*this); }
    // A key position, unless it lies among the shared keys past this object's lists.
    std::optional<std::size_t> within_lists(std::optional<std::size_t> found) const {
        if (found && *found >= lists().size()) return std::nullopt;
        return found;
    }
};

// A list of items per key, the lists packed one after another. The keys are its own, or
// the leading keys of a table shared with the map the lists were built beside (a list per
// formula of the formula map, say), which then need not be held twice.
template <class Key, class Item>
class CellLists : public KeyedLists<CellLists<Key, Item>, Key, std::span<const Item>> {
    using Base = KeyedLists<CellLists<Key, Item>, Key, std::span<const Item>>;

public:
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
            starts_.push(items_.size());
            i = end;
        }
        items_.shrink_to_fit();
        this->keys_ = SortedCellKeys<Key>(std::move(keys));
    }

    // From lists already packed: `keys` ascending without repeats, `starts` where each list
    // begins in `items` (one past the last too), each list ascending without repeats.
    CellLists(std::vector<Key> keys, const std::vector<std::uint64_t>& starts,
              std::vector<Item> items)
        : Base(std::move(keys)), items_(std::move(items)) {
        if (starts.size() != this->keys_.size() + 1 || starts.back() != items_.size() ||
            starts.front() != 0)
            throw std::logic_error("cell lists: starts do not match the keys and items");
        starts_.reserve(this->keys_.size());
        for (std::size_t i = 1; i < starts.size(); ++i) starts_.push(starts[i]);
    }

    // Lists for the keys of `keys` in their order, appended one by one from the first key
    // on (the lists may stop before the last key).
    explicit CellLists(std::shared_ptr<const SortedCellKeys<Key>> keys) : Base(std::move(keys)) {}

    // Appends the list of a key greater than every key held, as given (with shared keys: the
    // next of them); `seal` then indexes the keys for quick lookups.
    void append(const Key& list_key, std::span<const Item> items) {
        this->append_key(list_key);
        items_.insert(items_.end(), items.begin(), items.end());
        starts_.push(items_.size());
    }
    void seal() {
        this->seal_keys();
        starts_.shrink_to_fit();
        items_.shrink_to_fit();
    }

    friend bool operator==(const CellLists& a, const CellLists& b) {
        if (a.size() != b.size() || !std::ranges::equal(a.items_, b.items_)) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a.key(i) != b.key(i) || a.start(i + 1) != b.start(i + 1)) return false;
        return true;
    }

    // By position, in key order.
    std::size_t size() const noexcept { return starts_.lists(); }
    using Base::key;
    std::span<const Item> list(std::size_t position) const {
        const std::uint64_t first = start(position);
        return std::span<const Item>(items_).subspan(first, start(position + 1) - first);
    }

    // The bytes held here (shared keys are the map's).
    std::uint64_t bytes() const {
        return this->key_bytes() + starts_.bytes() + items_.capacity() * sizeof(Item);
    }

private:
    std::uint64_t start(std::size_t position) const { return starts_[position]; }

    ListStarts starts_;  // where each list begins in items_, by position
    std::vector<Item> items_;
};

// The cells a pattern of ShiftedCellLists adds to its key's position; the sheet is the key's.
struct CellOffset {
    std::int32_t row = 0;
    std::int32_t column = 0;
};

// One key's list of ShiftedCellLists, the cells by value.
template <class Key>
class ShiftedCellList {
public:
    class iterator : public base::SteppingIterator<iterator> {
    public:
        using value_type = Key;
        iterator() = default;
        iterator(const ShiftedCellList& list, std::size_t at)
            : base::SteppingIterator<iterator>(at),
              cells_(list.cells_),
              offsets_(list.offsets_),
              origin_(list.origin_) {}
        Key operator*() const {
            return offsets_ == nullptr ? cells_[this->at_] : moved(origin_, offsets_[this->at_]);
        }

    private:
        const Key* cells_ = nullptr;
        const CellOffset* offsets_ = nullptr;
        Key origin_{};
    };
    using const_iterator = iterator;
    using value_type = Key;

    ShiftedCellList() = default;
    explicit ShiftedCellList(std::span<const Key> cells)
        : cells_(cells.data()), size_(cells.size()) {}
    ShiftedCellList(const Key& origin, std::span<const CellOffset> offsets)
        : offsets_(offsets.data()), origin_(origin), size_(offsets.size()) {}

    Key operator[](std::size_t i) const {
        return offsets_ == nullptr ? cells_[i] : moved(origin_, offsets_[i]);
    }
    iterator begin() const { return {*this, 0}; }
    iterator end() const { return {*this, size_}; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    friend bool operator==(const ShiftedCellList& a, const ShiftedCellList& b) {
        return std::ranges::equal(a, b);
    }

private:
    static Key moved(const Key& origin, const CellOffset& offset) {
        Key cell = origin;
        cell.row = static_cast<std::uint32_t>(static_cast<std::int64_t>(origin.row) + offset.row);
        cell.column =
            static_cast<std::uint32_t>(static_cast<std::int64_t>(origin.column) + offset.column);
        return cell;
    }
    const Key* cells_ = nullptr;
    const CellOffset* offsets_ = nullptr;  // set for a pattern's list
    Key origin_{};
    std::size_t size_ = 0;
};

// A list of cells per key, like CellLists, for lists that mostly repeat an earlier key's
// list moved by the distance between the two keys: the precedents of a formula filled down
// a column are, row after row, the cells at the same offsets from each formula. Such a list
// is kept once as offsets from its key (a pattern) and shared by every later key of the
// column whose list it gives exactly; any other list is kept as it is. Whether a list is
// shared is decided by comparing it, cell by cell, with the previous list of its column
// moved to it, so every list reads back exactly as it was appended. Four bytes a key where
// the list is shared.
template <class Key>
class ShiftedCellLists : public KeyedLists<ShiftedCellLists<Key>, Key, ShiftedCellList<Key>> {
    using Base = KeyedLists<ShiftedCellLists<Key>, Key, ShiftedCellList<Key>>;

public:
    using Offset = CellOffset;
    using List = ShiftedCellList<Key>;

    ShiftedCellLists() = default;
    // Lists for the keys of `keys` in their order, appended one by one from the first key
    // on (the lists may stop before the last key).
    explicit ShiftedCellLists(std::shared_ptr<const SortedCellKeys<Key>> keys)
        : Base(std::move(keys)) {
        // A code per key, whose count is known: no code is copied as they grow.
        codes_.reserve(this->keys().size());
    }

    // Appends the list of a key greater than every key held, as given (with shared keys: the
    // next of them); `seal` then indexes the keys for quick lookups.
    void append(const Key& list_key, std::span<const Key> cells) {
        this->append_key(list_key);
        if (codes_.size() >= kPattern) throw std::length_error("cell lists: too many keys");
        if (cells.empty()) {
            codes_.push_back(kEmpty);
            return;
        }
        if (sheet_ != sheet_of_key(list_key)) {
            sheet_ = sheet_of_key(list_key);
            above_.clear();
        }
        if (list_key.column >= above_.size()) above_.resize(std::size_t{list_key.column} + 1);
        Above& above = above_[list_key.column];
        const std::uint32_t code = matching_code(list_key, above, cells);
        codes_.push_back(code != kEmpty ? code : explicit_code(cells));
        above = {list_key, codes_.back(), true};
    }
    // Indexes the keys once the appends are done.
    void seal() {
        this->seal_keys();
        above_ = {};
        codes_.shrink_to_fit();
        explicit_starts_.shrink_to_fit();
        cells_.shrink_to_fit();
        pattern_starts_.shrink_to_fit();
        offsets_.shrink_to_fit();
    }

    // Equal keys with equal lists, however each list is kept.
    friend bool operator==(const ShiftedCellLists& a, const ShiftedCellLists& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a.key(i) != b.key(i) || !(a.list(i) == b.list(i))) return false;
        return true;
    }

    // By position, in key order.
    std::size_t size() const noexcept { return codes_.size(); }
    using Base::key;
    List list(std::size_t position) const { return list_of_code(key(position), codes_[position]); }
    // Whether the key's list is a pattern shared with a key before it in its column.
    bool shares_pattern(std::size_t position) const {
        return codes_[position] >= kPattern && codes_[position] != kEmpty;
    }

    // The bytes held here (shared keys are the map's).
    std::uint64_t bytes() const {
        return this->key_bytes() + codes_.capacity() * sizeof(std::uint32_t) +
               explicit_starts_.bytes() + cells_.capacity() * sizeof(Key) +
               pattern_starts_.capacity() * sizeof(std::uint32_t) +
               offsets_.capacity() * sizeof(Offset) + above_.capacity() * sizeof(Above);
    }

private:
    // A code below kPattern names a list kept as it is; from kPattern on, a pattern.
    static constexpr std::uint32_t kPattern = 0x8000'0000u;
    static constexpr std::uint32_t kEmpty = UINT32_MAX;

    // The last list appended in a column of the current sheet.
    struct Above {
        Key key{};
        std::uint32_t code = kEmpty;
        bool set = false;
    };

    // The code of the pattern that gives `cells` at `list_key`: the list above moved down to the
    // key, which becomes a pattern if it is not one yet. kEmpty when the two differ.
    std::uint32_t matching_code(const Key& list_key, const Above& above,
                                std::span<const Key> cells) {
        if (!above.set || above.code == kEmpty) return kEmpty;
        // The cells the list above would give moved to `list_key` are those at the same
        // offsets from `list_key`, on its sheet.
        const std::uint64_t sheet = sheet_of_key(list_key);
        auto offset_of = [&](const Key& cell, Offset& offset) {
            const std::int64_t row = static_cast<std::int64_t>(cell.row) - list_key.row;
            const std::int64_t column = static_cast<std::int64_t>(cell.column) - list_key.column;
            if (sheet_of_key(cell) != sheet || row < INT32_MIN || row > INT32_MAX ||
                column < INT32_MIN || column > INT32_MAX)
                return false;
            offset = {static_cast<std::int32_t>(row), static_cast<std::int32_t>(column)};
            return true;
        };
        if (above.code >= kPattern) {
            const std::size_t pattern = above.code - kPattern;
            const std::uint32_t first = pattern_starts_[pattern];
            if (pattern_starts_[pattern + 1] - first != cells.size()) return kEmpty;
            for (std::size_t i = 0; i < cells.size(); ++i) {
                Offset offset;
                if (!offset_of(cells[i], offset) || offset.row != offsets_[first + i].row ||
                    offset.column != offsets_[first + i].column)
                    return kEmpty;
            }
            return above.code;
        }
        if (explicit_starts_[above.code + 1] - explicit_starts_[above.code] != cells.size())
            return kEmpty;
        const std::int64_t down = static_cast<std::int64_t>(list_key.row) - above.key.row;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            const Key& was = cells_[explicit_starts_[above.code] + i];
            if (sheet_of_key(was) != sheet || sheet_of_key(cells[i]) != sheet ||
                was.column != cells[i].column ||
                static_cast<std::int64_t>(was.row) + down != cells[i].row)
                return kEmpty;
        }
        const std::size_t first = offsets_.size();
        for (const Key& cell : cells) {
            Offset offset;
            if (!offset_of(cell, offset) || first + cells.size() > UINT32_MAX) {
                offsets_.resize(first);
                return kEmpty;
            }
            offsets_.push_back(offset);
        }
        const std::size_t pattern = pattern_starts_.size() - 1;
        if (pattern >= kEmpty - kPattern) {
            offsets_.resize(first);
            return kEmpty;
        }
        pattern_starts_.push_back(static_cast<std::uint32_t>(offsets_.size()));
        return static_cast<std::uint32_t>(kPattern + pattern);
    }
    List list_of_code(const Key& list_key, std::uint32_t code) const {
        if (code == kEmpty) return {};
        if (code >= kPattern) {
            const std::size_t pattern = code - kPattern;
            const std::uint32_t first = pattern_starts_[pattern];
            return List(list_key, std::span<const Offset>(offsets_).subspan(
                                      first, pattern_starts_[pattern + 1] - first));
        }
        const std::uint64_t first = explicit_starts_[code];
        return List(
            std::span<const Key>(cells_).subspan(first, explicit_starts_[code + 1] - first));
    }
    std::uint32_t explicit_code(std::span<const Key> cells) {
        const std::size_t code = explicit_starts_.lists();
        cells_.insert(cells_.end(), cells.begin(), cells.end());
        explicit_starts_.push(cells_.size());
        return static_cast<std::uint32_t>(code);
    }

    std::vector<std::uint32_t> codes_;              // by position: the list's code
    ListStarts explicit_starts_;                    // of the lists kept as they are
    std::vector<Key> cells_;                        // their cells
    std::vector<std::uint32_t> pattern_starts_{0};  // of the patterns in offsets_
    std::vector<Offset> offsets_;
    // While appending: the last list of each column of the sheet being appended.
    std::uint64_t sheet_ = UINT64_MAX;
    std::vector<Above> above_;
};

// A rectangle of cells on one sheet a formula reads as a whole (rows and columns 1-based,
// inclusive), ordered by sheet, then corners.
struct KeyArea {
    std::uint64_t sheet = 0;
    std::uint32_t first_row = 0;
    std::uint32_t first_column = 0;
    std::uint32_t last_row = 0;
    std::uint32_t last_column = 0;
    friend constexpr auto operator<=>(const KeyArea&, const KeyArea&) = default;
};

// One key's list of AreaLists, the areas by value.
class AreaList {
public:
    // A list kept as offsets: each area either as it is, or with both rows moved with the
    // key's row (relative rows wrap as 32-bit numbers, as the key's row is added back).
    struct Item {
        KeyArea area;
        bool moves = false;
    };

    class iterator : public base::SteppingIterator<iterator> {
    public:
        using value_type = KeyArea;
        iterator() = default;
        iterator(const AreaList& list, std::size_t at)
            : base::SteppingIterator<iterator>(at), list_(&list) {}
        KeyArea operator*() const { return (*list_)[this->at_]; }

    private:
        const AreaList* list_ = nullptr;
    };
    using const_iterator = iterator;
    using value_type = KeyArea;

    AreaList() = default;
    explicit AreaList(std::span<const KeyArea> areas) : areas_(areas.data()), size_(areas.size()) {}
    AreaList(std::uint32_t row, std::span<const Item> items)
        : items_(items.data()), row_(row), size_(items.size()) {}

    KeyArea operator[](std::size_t i) const {
        if (items_ == nullptr) return areas_[i];
        KeyArea area = items_[i].area;
        if (items_[i].moves) {
            area.first_row += row_;
            area.last_row += row_;
        }
        return area;
    }
    iterator begin() const { return {*this, 0}; }
    iterator end() const { return {*this, size_}; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    friend bool operator==(const AreaList& a, const AreaList& b) {
        return std::ranges::equal(a, b);
    }

private:
    const KeyArea* areas_ = nullptr;
    const Item* items_ = nullptr;  // set for a pattern's list
    std::uint32_t row_ = 0;        // the key's row, for the moving items
    std::size_t size_ = 0;
};

// A list of areas per key, like ShiftedCellLists for the rectangles formulas read: down a
// filled column each formula mostly reads the same areas as the one above (an absolute
// range) or the same areas moved down with it (a relative one). A list that the previous
// list of its column gives, as it is or with some of its areas moved by the distance
// between the two keys, is kept once and shared; any other list is kept as it is. Every
// list reads back exactly as it was appended. Four bytes a key where the list is shared.
template <class Key>
class AreaLists : public KeyedLists<AreaLists<Key>, Key, AreaList> {
    using Base = KeyedLists<AreaLists<Key>, Key, AreaList>;

public:
    using List = AreaList;

    AreaLists() = default;
    // Lists for the keys of `keys` in their order, appended one by one from the first key
    // on (the lists may stop before the last key).
    explicit AreaLists(std::shared_ptr<const SortedCellKeys<Key>> keys) : Base(std::move(keys)) {
        // A code per key, whose count is known: no code is copied as they grow.
        codes_.reserve(this->keys().size());
    }

    // Appends the list of a key greater than every key held (with shared keys: the next of
    // them); `seal` then indexes the keys for quick lookups.
    void append(const Key& list_key, std::span<const KeyArea> areas) {
        this->append_key(list_key);
        if (codes_.size() >= kPattern) throw std::length_error("area lists: too many keys");
        if (areas.empty()) {
            codes_.push_back(kEmpty);
            return;
        }
        ++non_empty_;
        if (sheet_ != sheet_of_key(list_key)) {
            sheet_ = sheet_of_key(list_key);
            above_.clear();
        }
        if (list_key.column >= above_.size()) above_.resize(std::size_t{list_key.column} + 1);
        Above& above = above_[list_key.column];
        std::uint32_t code = kEmpty;
        if (above.code != kEmpty) {
            if (std::ranges::equal(list_of_code(list_key, above.code), areas))
                code = above.code;
            else if (above.code < kPattern)
                code = pattern_code(list_key, above, areas);
        }
        if (code == kEmpty) code = explicit_code(areas);
        codes_.push_back(code);
        above = {list_key, code};
    }
    // Indexes the keys once the appends are done.
    void seal() {
        this->seal_keys();
        above_ = {};
        codes_.shrink_to_fit();
        explicit_starts_.shrink_to_fit();
        areas_.shrink_to_fit();
        pattern_starts_.shrink_to_fit();
        items_.shrink_to_fit();
    }

    friend bool operator==(const AreaLists& a, const AreaLists& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (a.key(i) != b.key(i) || !(a.list(i) == b.list(i))) return false;
        return true;
    }

    // By position, in key order.
    std::size_t size() const noexcept { return codes_.size(); }
    using Base::key;
    List list(std::size_t position) const { return list_of_code(key(position), codes_[position]); }
    // Whether any key has a list that is not empty.
    bool any() const noexcept { return non_empty_ > 0; }

    std::uint64_t bytes() const {
        return this->key_bytes() + codes_.capacity() * sizeof(std::uint32_t) +
               explicit_starts_.bytes() + areas_.capacity() * sizeof(KeyArea) +
               pattern_starts_.capacity() * sizeof(std::uint32_t) +
               items_.capacity() * sizeof(AreaList::Item) + above_.capacity() * sizeof(Above);
    }

private:
    static constexpr std::uint32_t kPattern = 0x8000'0000u;
    static constexpr std::uint32_t kEmpty = UINT32_MAX;

    struct Above {
        Key key{};
        std::uint32_t code = kEmpty;
    };

    // The pattern that gives the explicit list above at its key and `areas` at `list_key`:
    // each area the one above as it is, or moved down by the rows between the keys. kEmpty
    // when some area is neither.
    std::uint32_t pattern_code(const Key& list_key, const Above& above,
                               std::span<const KeyArea> areas) {
        const AreaList was = list_of_code(above.key, above.code);
        if (was.size() != areas.size()) return kEmpty;
        const std::uint32_t down = list_key.row - above.key.row;
        const std::size_t first = items_.size();
        if (first + areas.size() > UINT32_MAX || pattern_starts_.size() >= kEmpty - kPattern)
            return kEmpty;
        for (std::size_t i = 0; i < areas.size(); ++i) {
            KeyArea moved = was[i];
            moved.first_row += down;
            moved.last_row += down;
            if (areas[i] == was[i]) {
                items_.push_back({areas[i], false});
            } else if (areas[i] == moved) {
                KeyArea relative = areas[i];
                relative.first_row -= list_key.row;
                relative.last_row -= list_key.row;
                items_.push_back({relative, true});
            } else {
                items_.resize(first);
                return kEmpty;
            }
        }
        pattern_starts_.push_back(static_cast<std::uint32_t>(items_.size()));
        return static_cast<std::uint32_t>(kPattern + pattern_starts_.size() - 2);
    }
    List list_of_code(const Key& list_key, std::uint32_t code) const {
        if (code == kEmpty) return {};
        if (code >= kPattern) {
            const std::size_t pattern = code - kPattern;
            const std::uint32_t first = pattern_starts_[pattern];
            return List(list_key.row, std::span<const AreaList::Item>(items_).subspan(
                                          first, pattern_starts_[pattern + 1] - first));
        }
        const std::uint64_t first = explicit_starts_[code];
        return List(
            std::span<const KeyArea>(areas_).subspan(first, explicit_starts_[code + 1] - first));
    }
    std::uint32_t explicit_code(std::span<const KeyArea> areas) {
        const std::size_t code = explicit_starts_.lists();
        if (code >= kPattern) throw std::length_error("area lists: too many lists");
        areas_.insert(areas_.end(), areas.begin(), areas.end());
        explicit_starts_.push(areas_.size());
        return static_cast<std::uint32_t>(code);
    }

    std::vector<std::uint32_t> codes_;              // by position: the list's code
    ListStarts explicit_starts_;                    // of the lists kept as they are
    std::vector<KeyArea> areas_;                    // their areas
    std::vector<std::uint32_t> pattern_starts_{0};  // of the patterns in items_
    std::vector<AreaList::Item> items_;
    std::size_t non_empty_ = 0;
    // While appending: the last list appended in each column of the current sheet.
    std::uint64_t sheet_ = UINT64_MAX;
    std::vector<Above> above_;
};

}  // namespace gridmint::calculation::eval
