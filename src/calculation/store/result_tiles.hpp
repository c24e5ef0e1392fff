#pragma once

// The cells of a calculation store in tiles of 8 rows by 8 columns. A million formula
// results take one 12-byte slot each instead of an entry in each of several maps: a tile
// keeps a 64-bit occupancy mask and one slot per occupied cell in the tile's row-major
// order, and the few things that do not fit a slot (texts, unavailable causes, array
// placements, listed decimals, own results that differ from the shown one) in a side
// record that most tiles do not have.
//
// A cell has up to three parts, independent of each other:
// - its own result, when it is a formula cell (the store's formula results);
// - what it shows (the materialized cell: a result, an origin and, for the array
//   origins, the array's rectangle and anchor);
// - the exact decimal of what it shows. A decimal that equals the shortest decimal of
//   the shown number, the common case, is kept as a flag and worked out again when it is
//   read; only the others are listed.
//
// Tiles live in a persistent radix map keyed by sheet id and tile position, ordered by
// sheet, then band of eight rows, then band of eight columns, so that the tiles of one row
// band are neighbours and a row-major walk reads them together. A tile is never changed
// once it is built; a patch builds the tiles it touches anew and shares every other.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/bits.hpp"
#include "base/int128.hpp"
#include "calculation/decimal.hpp"
#include "calculation/persistent_store/radix_iter.hpp"
#include "calculation/persistent_store/radix_store.hpp"
#include "calculation/store/calculated_cell.hpp"

namespace gridmint::calculation::store::tiles {

// A tile's key: sheet id, row band ((row - 1) / 8) and column band ((column - 1) / 8).
// The three fields take 60 bits, so the key is put together in one 64-bit word: patches
// and lookups work it out many times a cell.
constexpr base::u128 tile_key(std::uint32_t sheet_id, std::uint32_t row,
                              std::uint32_t column) noexcept {
    return static_cast<base::u128>((std::uint64_t{sheet_id} << 28) |
                                   (std::uint64_t{(row - 1) >> 3} << 11) |
                                   std::uint64_t{(column - 1) >> 3});
}
constexpr base::u128 tile_key(const CellKey& cell) noexcept {
    return tile_key(cell.sheet_id, cell.row, cell.column);
}
// The row band of a tile key with its sheet: equal for the tiles of one band.
constexpr base::u128 tile_band(base::u128 key) noexcept {
    return key >> 11;
}
// The cell's position inside its tile, row-major.
constexpr unsigned tile_bit(std::uint32_t row, std::uint32_t column) noexcept {
    return ((row - 1) & 7u) * 8 + ((column - 1) & 7u);
}
constexpr unsigned tile_bit(const CellKey& cell) noexcept {
    return tile_bit(cell.row, cell.column);
}
// The cell at `bit` of the tile with key `key`.
constexpr CellKey tile_cell(base::u128 key, unsigned bit) noexcept {
    return {static_cast<std::uint32_t>(key >> 28),
            ((static_cast<std::uint32_t>(key >> 11) & 0x1FFFFu) << 3) + (bit >> 3) + 1,
            ((static_cast<std::uint32_t>(key) & 0x7FFu) << 3) + (bit & 7u) + 1};
}

enum class ResultKind : std::uint8_t { Blank, Number, Text, Logical, Error, Unavailable };

// Whether `exact` is the decimal the shortest text of `number` reads as: then a slot keeps
// it as a flag.
bool is_shortest_decimal(double number, const Decimal& exact);

// The parts of one cell handed to a tile writer; null parts are absent.
struct CellParts {
    const CalculatedResult* own = nullptr;
    const CalculatedCell* shown = nullptr;
    const Decimal* decimal = nullptr;

    bool empty() const noexcept { return own == nullptr && shown == nullptr && decimal == nullptr; }
};

// The record of one occupied cell. Its primary result is what the cell shows, or its own
// result when it shows nothing.
struct Slot {
    static constexpr std::uint8_t shows = 1;  // a shown part
    static constexpr std::uint8_t owns = 2;   // an own result
    static constexpr std::uint8_t own_listed =
        4;  // the own result differs from the shown one: listed
    static constexpr std::uint8_t shortest =
        8;  // the decimal is the shown number's shortest decimal
    static constexpr std::uint8_t decimal_listed = 16;

    // Number bits, logical, error byte, or index into the side record.
    std::uint64_t payload() const noexcept {
        std::uint64_t value;
        std::memcpy(&value, payload_words, sizeof value);
        return value;
    }
    void set_payload(std::uint64_t value) noexcept {
        std::memcpy(payload_words, &value, sizeof value);
    }

    // The payload in two 32-bit halves: a slot of 64-bit alignment would be 16 bytes.
    std::uint32_t payload_words[2] = {0, 0};
    ResultKind kind = ResultKind::Blank;
    std::uint8_t origin = 0;  // CellOrigin of the shown part
    std::uint8_t flags = 0;
    // Array origins: index into the side record's placements, of which a tile has at most
    // one per cell.
    std::uint8_t placement = 0;
};
static_assert(sizeof(Slot) == 12);

// What a tile keeps beside its slots; lists by bit are ascending.
struct TileExtras {
    std::vector<workbook::CellValue::SharedText> texts;
    std::vector<UnavailableResult> unavailable;
    std::vector<ArrayPlacement> placements;
    std::vector<std::pair<std::uint8_t, Decimal>> decimals;
    std::vector<std::pair<std::uint8_t, CalculatedResult>> own;
};

class ResultTile;

// The texts of one build by their characters, so that the cells showing the same text share
// one object: a column of formulas that give a few words ("large", "small", a category
// looked up) kept a copy of the word per cell. At most `capacity` distinct texts are kept;
// a text met after that many others stays as it came.
class SharedTexts {
public:
    using SharedText = workbook::CellValue::SharedText;
    static constexpr std::size_t capacity = 65'536;

    // The object kept for `text`'s characters, `text` itself when it is the first of them.
    SharedText share(SharedText text);

private:
    std::unordered_map<std::string_view, SharedText> texts_;
};

// One occupied cell of a tile, read in place; valid while the tile lives.
class CellView {
public:
    CellView(const ResultTile& tile, const Slot& slot, unsigned bit) noexcept
        : tile_(&tile), slot_(&slot), bit_(bit) {}

    bool shows() const noexcept { return (slot_->flags & Slot::shows) != 0; }
    bool owns() const noexcept { return (slot_->flags & Slot::owns) != 0; }
    bool has_decimal() const noexcept {
        return (slot_->flags & (Slot::shortest | Slot::decimal_listed)) != 0;
    }
    std::uint8_t flags() const noexcept { return slot_->flags; }

    // The primary result, piece by piece: its kind and the payload of that kind.
    ResultKind kind() const noexcept { return slot_->kind; }
    double number() const noexcept { return std::bit_cast<double>(slot_->payload()); }
    bool logical() const noexcept { return slot_->payload() != 0; }
    workbook::ErrorValue error() const noexcept {
        return static_cast<workbook::ErrorValue>(slot_->payload());
    }
    const std::string& text() const;
    const UnavailableResult& unavailable() const;

    CellOrigin origin() const noexcept { return static_cast<CellOrigin>(slot_->origin); }
    const ArrayPlacement* placement() const;  // array origins of a shown part only
    // The shown part's anchor: the placement's for an array origin, else `own`.
    CellKey anchor_of(const CellKey& own) const;

    CalculatedResult primary_result() const;
    // Require shows().
    CalculatedCell shown() const;
    std::optional<CalculatedCell> shown_if_any() const {
        return shows() ? std::optional(shown()) : std::nullopt;
    }
    std::optional<CalculatedResult> own() const;
    std::optional<Decimal> decimal() const;

private:
    friend class TileWriter;
    const ResultTile* tile_;
    const Slot* slot_;
    unsigned bit_;
};

class ResultTile {
public:
    ResultTile() = default;

    std::uint64_t mask() const noexcept { return mask_; }
    std::size_t size() const noexcept { return slots_.size(); }
    // The cell at `bit`, when occupied.
    std::optional<CellView> at(unsigned bit) const noexcept {
        const std::uint64_t flag = std::uint64_t{1} << bit;
        if ((mask_ & flag) == 0) return std::nullopt;
        return CellView(*this, slots_[base::count_ones(mask_ & (flag - 1))], bit);
    }
    // The cell at `bit`, which must be occupied.
    CellView occupied(unsigned bit) const noexcept {
        const std::uint64_t flag = std::uint64_t{1} << bit;
        return CellView(*this, slots_[base::count_ones(mask_ & (flag - 1))], bit);
    }
    // The occupied cell at `bit` whose slot is `slot`, the count of occupied cells below
    // it: for walks that keep that count as they go.
    CellView occupied_at_slot(std::size_t slot, unsigned bit) const noexcept {
        return CellView(*this, slots_[slot], bit);
    }
    // Hands every occupied cell to `visit(const CellView&)` in bit order, each found by the
    // count of the cells before it.
    template <class Visit>
    void each(Visit&& visit) const {
        std::size_t slot = 0;
        for (std::uint64_t bits = mask_; bits != 0; bits &= bits - 1, ++slot)
            visit(CellView(*this, slots_[slot], static_cast<unsigned>(std::countr_zero(bits))));
    }
    // Cells with an own result and cells with a shown part.
    std::uint32_t own_count() const noexcept { return own_count_; }
    std::uint32_t shown_count() const noexcept { return shown_count_; }

private:
    friend class CellView;
    friend class TileWriter;
    friend class TileRewrite;
    friend class TileWalk;

    std::uint64_t mask_ = 0;
    std::vector<Slot> slots_;
    std::shared_ptr<const TileExtras> extras_;
    std::uint32_t own_count_ = 0;
    std::uint32_t shown_count_ = 0;
};

// Builds one tile from cells given in ascending bit order.
class TileWriter {
public:
    // Adds a cell with its parts; a cell without parts is left out. A text it shows or owns
    // is taken from `texts` when given.
    void add(unsigned bit, const CellParts& parts, SharedTexts* texts = nullptr);
    // Adds a direct formula's cell that shows its own result, the number `number`, with its
    // exact decimal or none: the record add() writes for those parts. `number` is a stored
    // result's number (finite, and +0 for a zero), so no result is built to be encoded.
    void add_direct_number(unsigned bit, double number, const Decimal* decimal) {
        Slot slot;
        slot.flags = Slot::shows | Slot::owns;
        slot.kind = ResultKind::Number;
        slot.set_payload(std::bit_cast<std::uint64_t>(number));
        slot.origin = static_cast<std::uint8_t>(CellOrigin::DirectFormula);
        put(bit, slot, decimal);
    }
    // Adds a cell of an older tile as it is there.
    void copy(const CellView& cell);
    // Adds only what a cell of another tile shows (it must show something), as add() writes
    // a cell given just that shown part.
    void copy_shown(const CellView& cell);
    bool empty() const noexcept { return tile_.mask_ == 0; }
    // Room for `cells` slots, so that the writer's room grows at most once for a tile whose
    // size is known.
    void reserve(std::size_t cells) { slots_.reserve(cells); }
    // The tile written so far; the writer starts over.
    ResultTile finish();

private:
    TileExtras& extras();
    std::uint64_t encode(const CalculatedResult& result, ResultKind& kind, SharedTexts* texts);
    std::uint8_t placement_index(const ArrayPlacement& placement);
    // Gives `slot` the cell's decimal, if any, and appends it at `bit`. Inline for the
    // common cell without a decimal, which a full build appends once per formula.
    void put(unsigned bit, Slot slot, const Decimal* decimal) {
        if (decimal != nullptr) keep_decimal(bit, slot, *decimal);
        tile_.mask_ |= std::uint64_t{1} << bit;
        slots_.push_back(slot);
        if ((slot.flags & Slot::owns) != 0) ++tile_.own_count_;
        if ((slot.flags & Slot::shows) != 0) ++tile_.shown_count_;
    }
    // Flags the decimal as the shown number's shortest or lists it.
    void keep_decimal(unsigned bit, Slot& slot, const Decimal& decimal);
    // Points `slot`, a copy of `cell`'s, at this tile's copies of the text, unavailable
    // cause and placement it names.
    void copy_primary(const CellView& cell, Slot& slot);

    ResultTile tile_;  // all but its slots
    // The slots written so far; the tile takes a copy of exactly their size, and the
    // room stays for the next tile.
    std::vector<Slot> slots_;
    std::unique_ptr<TileExtras> extras_;
};

// A tile made from an older one by giving some of its cells new records in their own
// slots. Each rewritten cell is occupied before and after with the same parts (own result,
// shown part), and neither its old record nor its new one needs the side record: no text,
// unavailable cause, array placement or listed part. The new tile then keeps the old
// one's mask, counts and side record, and no other cell is copied one by one.
class TileRewrite {
public:
    explicit TileRewrite(const ResultTile& old) : tile_(old) {}

    enum class Outcome : std::uint8_t { Refused, Same, Changed };
    // Gives the occupied cell at `bit` the record TileWriter::add writes for `parts`:
    // Changed when the cell shows something other than before (shows_same), Same when it
    // shows the same or nothing. Refused, leaving the cell as it was, when the cell does not
    // meet the terms above.
    Outcome rewrite(unsigned bit, const CellParts& parts);
    // The tile as rewritten so far; the rewrite is over.
    ResultTile finish() { return std::move(tile_); }

private:
    ResultTile tile_;
};

// Builds the tiles of cells given in ascending key order. The cells come row by row, so
// the tiles of a band of eight rows are written side by side and finished together when
// the next band starts.
class BandedTileWriter {
public:
    // Adds a cell with its parts; a cell without parts is left out.
    void add(const CellKey& cell, const CellParts& parts);
    // TileWriter::add_direct_number for the cell.
    void add_direct_number(const CellKey& cell, double number, const Decimal* decimal) {
        writer_of(cell).add_direct_number(tile_bit(cell), number, decimal);
    }
    // The tiles written, ascending by key; the writer starts over.
    std::vector<std::pair<base::u128, ResultTile>> finish();

private:
    // The writer of the cell's tile; the cell's band is the current one, or the band of
    // a later cell starts. Mostly the writer of the last cell's tile: a band's cells come
    // row by row, and the cells of a row mostly share a tile.
    TileWriter& writer_of(const CellKey& cell) {
        return static_cast<std::uint64_t>(tile_key(cell)) == last_tile_ ? *last_writer_
                                                                        : writer_for(cell);
    }
    TileWriter& writer_for(const CellKey& cell);
    void finish_band();

    std::vector<std::pair<base::u128, ResultTile>> tiles_;  // finished, ascending
    // The writers of the current band by column band, ascending.
    std::vector<std::pair<std::uint32_t, TileWriter>> band_;
    std::vector<TileWriter> spare_;  // writers of earlier bands, reused for their room
    SharedTexts texts_;
    base::u128 band_key_ = ~base::u128{0};
    // The tile of the last cell and its writer in band_, until band_ changes.
    std::uint64_t last_tile_ = ~std::uint64_t{0};  // never a tile's key
    TileWriter* last_writer_ = nullptr;
};

// Whether two cells that show a result show the same: equal origins, placements and
// results, numbers compared with == (so 0 equals -0), texts by their characters.
bool shows_same(const CellView& a, const CellView& b);

using TileMap = persistent_store::RadixStore<ResultTile>;

// The tile of a cell, or null.
const ResultTile* find_tile(const TileMap& tiles, const CellKey& cell);
std::optional<CellView> find_cell(const TileMap& tiles, const CellKey& cell);

// Lookups that come in an order that often stays inside one tile (cells of one row band,
// a run of rows of a column) remember the last tile. Borrows the map.
class TileCursor {
public:
    explicit TileCursor(const TileMap& tiles) noexcept : tiles_(&tiles), cursor_(tiles.root()) {}
    std::optional<CellView> find(const CellKey& cell);

private:
    const TileMap* tiles_;
    persistent_store::RadixCursor<ResultTile> cursor_;
    base::u128 last_key_ = ~base::u128{0};
    const ResultTile* last_ = nullptr;
};

// Lookups that hop between a few places (the cells of a formula's row and a fixed cell
// many formulas read) remember the last four tiles they found, the most recent first, and
// the places that have none. A tile none of them is goes through a cursor, as the formulas
// that read are mostly taken in key order and their next tile is in the leaf of the last.
// Borrows the map.
class TileCache {
public:
    explicit TileCache(const TileMap& tiles) noexcept : cursor_(tiles.root()) {}
    std::optional<CellView> find(const CellKey& cell);

private:
    struct Entry {
        base::u128 key = ~base::u128{0};  // never a tile's key
        const ResultTile* tile = nullptr;
    };
    persistent_store::RadixCursor<ResultTile> cursor_;
    std::array<Entry, 4> recent_;
};

// Every occupied cell whose slot has `flag` (Slot::shows or Slot::owns), in key order:
// sheets by id, then rows, then columns. Borrows the map.
class TileWalk {
public:
    TileWalk(const TileMap& tiles, std::uint8_t flag) noexcept : tiles_(tiles), flag_(flag) {}

    struct Item {
        CellKey cell;
        CellView view;
    };
    std::optional<Item> next();
    // Hands the cells from here on to `visit(const CellKey&, const CellView&)` in the order
    // next() yields them, without an Item per cell, until `visit` answers false (the walk
    // then goes on after that cell) or the cells end (true).
    template <class Visit>
    bool each(Visit&& visit);

private:
    // A tile of the current row band, with the number of its cells walked so far: the rows
    // of a tile are walked in order, so that count is the slot of the next cell.
    struct BandTile {
        base::u128 key;
        const ResultTile* tile;
        std::size_t walked = 0;
    };

    bool load_band();

    persistent_store::RadixIter<ResultTile> tiles_;
    std::optional<std::pair<base::u128, const ResultTile*>>
        pending_;  // the first tile of the next band
    std::vector<BandTile> band_;
    std::uint8_t flag_;
    unsigned row_ = 0;
    std::size_t tile_ = 0;
    std::uint64_t bits_ = 0;  // the cells of the current tile's row not walked yet
    bool loaded_ = false;     // bits_ holds the current tile's row
    bool started_ = false;
};

template <class Visit>
bool TileWalk::each(Visit&& visit) {
    for (;;) {
        if (row_ == 8 || band_.empty()) {
            if (!load_band()) return true;
        }
        for (; row_ < 8; ++row_, tile_ = 0) {
            for (; tile_ < band_.size(); ++tile_, loaded_ = false) {
                BandTile& band_tile = band_[tile_];
                const ResultTile& tile = *band_tile.tile;
                if (!loaded_) {
                    bits_ = tile.mask_ & (std::uint64_t{0xFF} << (row_ * 8));
                    loaded_ = true;
                }
                while (bits_ != 0) {
                    const auto bit = static_cast<unsigned>(std::countr_zero(bits_));
                    bits_ &= bits_ - 1;
                    const Slot& slot = tile.slots_[band_tile.walked++];
                    if ((slot.flags & flag_) != 0 &&
                        !visit(tile_cell(band_tile.key, bit), CellView(tile, slot, bit)))
                        return false;
                }
            }
        }
    }
}

}  // namespace gridmint::calculation::store::tiles
