#pragma once

// The values a run calculates, by cell. A full calculation writes one per formula, so the
// table keeps each in 8 bytes: the cells of a block of 8 rows by 8 columns share a tile
// with an occupancy mask, a mask of the cells that hold numbers and one 64-bit word per
// occupied cell in bit order. A number is its bits; any other value is its kind in the top
// byte and its logical, error kind or text index below. Texts live in a list of their own,
// their slots reused once a cell lets go of them. A table of (key, EvalValue) pairs took
// 56 bytes a cell, pages that a million formulas touched once only to copy them into the
// calculation store.
//
// Lookups hand out the value (a copy for a text), not a reference: nothing may hold on to
// a cell of the table while it is written. The tile of the last lookup is remembered, as
// a run reads and writes neighbouring cells one after another. Iteration goes tile by
// tile, in no key order.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "calculation/eval/cell_tile_table.hpp"
#include "calculation/runtime/eval_value.hpp"

namespace gridmint::calculation::eval {

template <class Key, class Hash>
class ResultValueTable {
    struct Tile;

public:
    using key_type = Key;
    using mapped_type = EvalValue;
    using value_type = std::pair<Key, EvalValue>;

    // A cell found in the table, read in place; valid until the table is next written.
    class Found {
    public:
        Found() = default;
        explicit operator bool() const noexcept { return table_ != nullptr; }
        bool is_number() const noexcept { return number_; }
        // Requires is_number().
        double number() const noexcept { return std::bit_cast<double>(payload_); }
        EvalValue value() const { return table_->decode(payload_, number_); }

    private:
        friend class ResultValueTable;
        Found(const ResultValueTable* table, std::uint64_t payload, bool number)
            : table_(table), payload_(payload), number_(number) {}
        const ResultValueTable* table_ = nullptr;
        std::uint64_t payload_ = 0;
        bool number_ = false;
    };

    // Walks the cells tile by tile (no key order), each as a (key, value) pair made for it.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = ResultValueTable::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = value_type;
        struct pointer {
            value_type entry;
            const value_type* operator->() const noexcept { return &entry; }
        };

        const_iterator() = default;
        const_iterator(const ResultValueTable* table, std::size_t tile, std::size_t slot)
            : table_(table), tile_(tile), slot_(slot) {
            skip_empty();
        }

        value_type operator*() const {
            const Tile& tile = table_->tiles_[tile_];
            // The bit of the slot-th occupied cell.
            std::uint64_t bits = tile.mask;
            for (std::size_t i = 0; i < slot_; ++i) bits &= bits - 1;
            const auto bit = static_cast<unsigned>(std::countr_zero(bits));
            Key key = tile.key;
            key.row = (tile.key.row << 3) | (bit >> 3);
            key.column = (tile.key.column << 3) | (bit & 7u);
            const bool number = (tile.numbers >> bit & 1) != 0;
            return {key, table_->decode(tile.payloads[slot_], number)};
        }
        pointer operator->() const { return {**this}; }
        const_iterator& operator++() {
            ++slot_;
            skip_empty();
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) {
            return a.tile_ == b.tile_ && a.slot_ == b.slot_;
        }

    private:
        void skip_empty() {
            while (tile_ < table_->tiles_.size() &&
                   slot_ >= table_->tiles_[tile_].payloads.size()) {
                ++tile_;
                slot_ = 0;
            }
        }

        const ResultValueTable* table_ = nullptr;
        std::size_t tile_ = 0;
        std::size_t slot_ = 0;
    };
    using iterator = const_iterator;

    ResultValueTable() = default;
    ResultValueTable(std::initializer_list<value_type> entries) { assign(entries); }
    ResultValueTable& operator=(std::initializer_list<value_type> entries) {
        clear();
        assign(entries);
        return *this;
    }

    const_iterator begin() const { return {this, 0, 0}; }
    const_iterator end() const { return {this, tiles_.size(), 0}; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    // The cell's value, or nothing.
    Found lookup(const Key& key) const {
        if (size_ == 0 || !index_.remember(key)) return {};
        const Tile& tile = tiles_[index_.last()];
        const std::uint64_t flag = bit_of(key);
        if ((tile.mask & flag) == 0) return {};
        return {this, tile.payloads[slot_of(tile, flag)], (tile.numbers & flag) != 0};
    }
    bool contains(const Key& key) const { return static_cast<bool>(lookup(key)); }
    std::size_t count(const Key& key) const { return contains(key) ? 1 : 0; }
    const_iterator find(const Key& key) const {
        if (size_ == 0 || !index_.remember(key)) return end();
        const Tile& tile = tiles_[index_.last()];
        const std::uint64_t flag = bit_of(key);
        if ((tile.mask & flag) == 0) return end();
        return {this, index_.last(), slot_of(tile, flag)};
    }
    EvalValue at(const Key& key) const {
        Found found = lookup(key);
        if (!found) throw std::out_of_range("result value table: no such key");
        return found.value();
    }

    // Writes the cell's value; true when the cell had none.
    bool insert_or_assign(const Key& key, EvalValue value) {
        Tile& tile = tile_for(key);
        const std::uint64_t flag = bit_of(key);
        const WriteSlot write = payload_for_write(tile, flag);
        std::uint64_t& payload = write.payload;
        const bool added = write.added;
        if (!added) {
            if (const auto text = text_of(tile, flag, payload)) {
                if (value.is_text()) {
                    texts_[*text] = std::move(value).as_text();
                    return false;
                }
                release_text(*text);
            }
        }
        set(tile, flag, payload, std::move(value));
        return added;
    }

    // insert_or_assign of a number, without making the value.
    bool assign_number(const Key& key, double number) {
        Tile& tile = tile_for(key);
        const std::uint64_t flag = bit_of(key);
        const WriteSlot write = payload_for_write(tile, flag);
        std::uint64_t& payload = write.payload;
        const bool added = write.added;
        if (!added) {
            if (const auto text = text_of(tile, flag, payload)) release_text(*text);
        }
        tile.numbers |= flag;
        payload = std::bit_cast<std::uint64_t>(number);
        return added;
    }

    std::size_t erase(const Key& key) {
        if (size_ == 0 || !index_.remember(key)) return 0;
        Tile& tile = tiles_[index_.last()];
        const std::uint64_t flag = bit_of(key);
        if ((tile.mask & flag) == 0) return 0;
        const std::size_t slot = slot_of(tile, flag);
        if (const auto text = text_of(tile, flag, tile.payloads[slot])) release_text(*text);
        tile.payloads.erase(tile.payloads.begin() + static_cast<std::ptrdiff_t>(slot));
        tile.mask &= ~flag;
        tile.numbers &= ~flag;
        --size_;
        return 1;
    }

    void clear() {
        tiles_.clear();
        index_.clear();
        texts_.clear();
        free_texts_.clear();
        size_ = 0;
    }

    // Room for about `cells` cells, eight of them to a tile.
    void reserve(std::size_t cells) {
        tiles_.reserve(cells / 8);
        index_.reserve(cells / 8);
    }

private:
    struct Tile {
        Key key;  // the tile's position: the sheet, row >> 3 and column >> 3
        std::uint64_t mask = 0;
        std::uint64_t numbers = 0;            // the occupied cells that hold numbers
        std::vector<std::uint64_t> payloads;  // the occupied cells in bit order
        std::size_t size() const noexcept { return payloads.size(); }
    };
    using Index = CellTileIndex<Key, Hash>;

    static constexpr unsigned kKindShift = 56;

    static EvalValueKind kind_of(std::uint64_t payload) noexcept {
        return static_cast<EvalValueKind>(payload >> kKindShift);
    }
    static std::uint64_t tagged(EvalValueKind kind, std::uint64_t data) noexcept {
        return std::uint64_t{static_cast<std::uint8_t>(kind)} << kKindShift | data;
    }

    EvalValue decode(std::uint64_t payload, bool number) const {
        if (number) return EvalValue::number(std::bit_cast<double>(payload));
        switch (kind_of(payload)) {
            case EvalValueKind::Text:
                return EvalValue::text(texts_[static_cast<std::uint32_t>(payload)]);
            case EvalValueKind::Logical:
                return EvalValue::logical((payload & 1) != 0);
            case EvalValueKind::Error:
                return EvalValue::error(static_cast<CalculationErrorKind>(payload & 0xFF));
            default:
                return EvalValue::blank();
        }
    }

    // The payload of the cell `flag` of `tile` for a write, made (as 0) when the cell had
    // none.
    struct WriteSlot {
        std::uint64_t& payload;
        bool added;
    };
    WriteSlot payload_for_write(Tile& tile, std::uint64_t flag) {
        const std::size_t slot = slot_of(tile, flag);
        if ((tile.mask & flag) != 0) return {tile.payloads[slot], false};
        tile.payloads.insert(tile.payloads.begin() + static_cast<std::ptrdiff_t>(slot), 0);
        tile.mask |= flag;
        ++size_;
        return {tile.payloads[slot], true};
    }
    // The slot in texts_ of an occupied cell holding a text, or none.
    static std::optional<std::uint32_t> text_of(const Tile& tile, std::uint64_t flag,
                                                std::uint64_t payload) noexcept {
        if ((tile.numbers & flag) != 0 || kind_of(payload) != EvalValueKind::Text) return {};
        return static_cast<std::uint32_t>(payload);
    }
    void release_text(std::uint32_t text) {
        texts_[text] = std::string();
        free_texts_.push_back(text);
    }

    // Gives the occupied cell `flag` of `tile` the value, whose payload is `payload` (a
    // text's slot in texts_ is already let go of).
    void set(Tile& tile, std::uint64_t flag, std::uint64_t& payload, EvalValue value) {
        if (value.is_number()) {
            tile.numbers |= flag;
            payload = std::bit_cast<std::uint64_t>(value.as_number());
            return;
        }
        tile.numbers &= ~flag;
        switch (value.kind()) {
            case EvalValueKind::Text: {
                std::uint32_t text;
                if (!free_texts_.empty()) {
                    text = free_texts_.back();
                    free_texts_.pop_back();
                    texts_[text] = std::move(value).as_text();
                } else {
                    if (texts_.size() >= UINT32_MAX)
                        throw std::length_error("result value table: too many texts");
                    text = static_cast<std::uint32_t>(texts_.size());
                    texts_.push_back(std::move(value).as_text());
                }
                payload = tagged(EvalValueKind::Text, text);
                return;
            }
            case EvalValueKind::Logical:
                payload = tagged(EvalValueKind::Logical, value.as_logical() ? 1 : 0);
                return;
            case EvalValueKind::Error:
                payload = tagged(EvalValueKind::Error, static_cast<std::uint8_t>(value.as_error()));
                return;
            default:
                payload = tagged(EvalValueKind::Blank, 0);
                return;
        }
    }

    void assign(std::initializer_list<value_type> entries) {
        for (const value_type& entry : entries) insert_or_assign(entry.first, entry.second);
    }

    static std::uint64_t bit_of(const Key& key) { return Index::bit_of(key); }
    static std::size_t slot_of(const Tile& tile, std::uint64_t flag) {
        return Index::slot_of(tile.mask, flag);
    }

    Tile& tile_for(const Key& key) {
        return index_.tile_for(key, tiles_, [](Tile& made, const Key& position, std::size_t room) {
            made.key = position;
            made.payloads.reserve(room);
        });
    }

    std::vector<Tile> tiles_;
    Index index_;
    std::vector<std::string> texts_;
    std::vector<std::uint32_t> free_texts_;  // slots of texts_ no cell holds
    std::size_t size_ = 0;
};

}  // namespace gridmint::calculation::eval
