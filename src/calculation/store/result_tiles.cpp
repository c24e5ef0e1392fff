/*
 * Packs cell results into tiles and reads them back. A tile has a bit mask of its present cells,
 * one slot per set bit in bit order, and a side record for what a slot cannot hold: texts,
 * unavailable results, array placements, differing own results and unusual decimals. TileWriter
 * fills one tile and must be given cells in ascending bit order, since slots and side lists are
 * appended. BandedTileWriter routes a stream of cells to such writers one band at a time, while
 * TileRewrite overwrites single slots in place. Lookups reach a tile by key and hand out views
 * that point into it.
 */
#include "calculation/store/result_tiles.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace gridmint::calculation::store::tiles {

namespace {

using workbook::CellValue;

// The table ends at 1e22 because that is the largest power of ten a double holds exactly; the
// division and multiplication in is_shortest_decimal depend on this.
constexpr std::array<double, 23> powers_of_ten = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

template <class List>
auto find_by_bit(const List& list, unsigned bit) -> decltype(&list.front().second) {
    // A binary search, so the list must be ascending by bit. A null return means the cell has no
    // entry.
    auto found = std::ranges::lower_bound(list, static_cast<std::uint8_t>(bit), {},
                                          [](const auto& entry) { return entry.first; });
    return found != list.end() && found->first == bit ? &found->second : nullptr;
}

// Equal results with numbers compared by their bits, so that an own result kept as the
// shown one reads back exactly as it was written (== does not tell 0 from -0).
bool same_result(const CalculatedResult& a, const CalculatedResult& b) {
    const auto* left = std::get_if<CellValue>(&a);
    const auto* right = std::get_if<CellValue>(&b);
    if (left != nullptr && right != nullptr && left->kind() == CellValue::Kind::Number &&
        right->kind() == CellValue::Kind::Number)
        return std::bit_cast<std::uint64_t>(left->as_number()) ==
               std::bit_cast<std::uint64_t>(right->as_number());
    // Everything but a pair of numbers is compared by value, including a number against another
    // kind, which is unequal.
    return a == b;
}

// The payload of a value that a slot keeps without the side record; false for a text.
bool inline_payload(const CalculatedResult& result, std::uint64_t& payload, ResultKind& kind) {
    const auto* value = std::get_if<CellValue>(&result);
    // An unavailable result is refused just as a text is. In both cases payload and kind stay
    // unwritten, and encode goes on to store the result in the side record.
    if (value == nullptr) return false;
    switch (value->kind()) {
        case CellValue::Kind::Blank:
            kind = ResultKind::Blank;
            payload = 0;
            return true;
        case CellValue::Kind::Number:
            kind = ResultKind::Number;
            payload = std::bit_cast<std::uint64_t>(value->as_number());
            return true;
        case CellValue::Kind::Logical:
            kind = ResultKind::Logical;
            payload = value->as_logical() ? 1 : 0;
            return true;
        case CellValue::Kind::Error:
            kind = ResultKind::Error;
            payload = static_cast<std::uint64_t>(value->as_error());
            return true;
        case CellValue::Kind::Text:
            return false;
    }
    return false;
}

}  // namespace

bool is_shortest_decimal(double number, const Decimal& exact) {
    // A decimal of at most 15 significant digits is the only one of that length that rounds
    // to its double, so when it rounds to `number` it is the shortest text of `number`.
    // Within those bounds the mantissa and the power of ten are exact doubles and one
    // multiplication or division rounds correctly.
    constexpr base::i128 digits15 = 1'000'000'000'000'000;
    // For example 3 with exponent -1 gives 3 / 10, which equals the double 0.3, so the answer is
    // true; for the double 0.1 + 0.2, which lies just above 0.3, the same decimal gives false.
    if (exact.mantissa > -digits15 && exact.mantissa < digits15 && exact.exponent >= -22 &&
        exact.exponent <= 22) {
        const double mantissa = static_cast<double>(static_cast<std::int64_t>(exact.mantissa));
        const double value =
            exact.exponent >= 0
                ? mantissa * powers_of_ten[static_cast<std::size_t>(exact.exponent)]
                : mantissa / powers_of_ten[static_cast<std::size_t>(-exact.exponent)];
        return value == number;
    }
    // Outside the exact range the shortest decimal is computed and compared. A number for which
    // none can be given answers false.
    const std::optional<Decimal> shortest = decimal_from_f64(number);
    return shortest && *shortest == exact;
}

// ---- Reading ---------------------------------------------------------------------

const std::string& CellView::text() const {
    // For a text the payload is an index into the tile's side record, so this may be called only
    // when the kind is Text.
    return *tile_->extras_->texts[slot_->payload()];
}

const UnavailableResult& CellView::unavailable() const {
    return tile_->extras_->unavailable[slot_->payload()];
}

const ArrayPlacement* CellView::placement() const {
    // The slot's placement byte has a meaning only for a shown array cell; for others it must not
    // be used as an index.
    if (!shows() || origin() == CellOrigin::DirectFormula) return nullptr;
    return &tile_->extras_->placements[slot_->placement];
}

CellKey CellView::anchor_of(const CellKey& own) const {
    const ArrayPlacement* array = placement();
    return array != nullptr ? array->anchor : own;
}

// A slot keeps one result: the shown one when the cell shows something, otherwise the own one.
// Callers that care which it is must test shows() or owns() first.
CalculatedResult CellView::primary_result() const {
    switch (slot_->kind) {
        case ResultKind::Blank:
            return CellValue::blank();
        case ResultKind::Number:
            return CellValue::number(number());
        case ResultKind::Text:
            return CellValue::shared_text(tile_->extras_->texts[slot_->payload()]);
        case ResultKind::Logical:
            return CellValue::logical(logical());
        case ResultKind::Error:
            return CellValue::error(error());
        case ResultKind::Unavailable:
            return unavailable();
    }
    return CellValue::blank();
}

CalculatedCell CellView::shown() const {
    CalculatedCell cell{primary_result(), origin(), std::nullopt};
    if (const ArrayPlacement* array = placement()) cell.placement = *array;
    return cell;
}

std::optional<CalculatedResult> CellView::own() const {
    if (!owns()) return std::nullopt;
    // The flag is set together with the list entry, so the search cannot come back null here.
    if ((slot_->flags & Slot::own_listed) != 0) return *find_by_bit(tile_->extras_->own, bit_);
    return primary_result();
}

std::optional<Decimal> CellView::decimal() const {
    if ((slot_->flags & Slot::decimal_listed) != 0)
        return *find_by_bit(tile_->extras_->decimals, bit_);
    // A decimal that is the shortest text of the number is not stored but derived again from the
    // double, which costs one flag instead of a list entry.
    if ((slot_->flags & Slot::shortest) != 0) return decimal_from_f64(number());
    return std::nullopt;
}

// Compares what two cells display, not how they are stored: indexes may differ between tiles, so
// texts, unavailable results and placements are compared by content. Numbers use ==, so 0 and -0
// show the same here although same_result tells them apart.
bool shows_same(const CellView& a, const CellView& b) {
    if (a.kind() != b.kind() || a.origin() != b.origin()) return false;
    const ArrayPlacement* left = a.placement();
    const ArrayPlacement* right = b.placement();
    if ((left == nullptr) != (right == nullptr) || (left != nullptr && !(*left == *right)))
        return false;
    switch (a.kind()) {
        case ResultKind::Blank:
            return true;
        case ResultKind::Number:
            return a.number() == b.number();
        case ResultKind::Text:
            return a.text() == b.text();
        case ResultKind::Logical:
            return a.logical() == b.logical();
        case ResultKind::Error:
            return a.error() == b.error();
        case ResultKind::Unavailable:
            return a.unavailable() == b.unavailable();
    }
    return false;
}

// ---- Writing ---------------------------------------------------------------------

SharedTexts::SharedText SharedTexts::share(SharedText text) {
    // The key is a view of the characters of the text stored beside it, so an entry must keep its
    // own text for as long as it exists. Once the capacity is reached, known texts are still
    // shared but new ones are returned as they came.
    if (auto found = texts_.find(*text); found != texts_.end()) return found->second;
    if (texts_.size() < capacity) texts_.emplace(std::string_view(*text), text);
    return text;
}

TileExtras& TileWriter::extras() {
    // The side record is made on first need, so a tile of plain numbers ends up without one.
    if (!extras_) extras_ = std::make_unique<TileExtras>();
    return *extras_;
}

// Turns a result into a slot's kind and payload. Blanks, numbers, logicals and errors fit in the
// payload; others are appended to the side record and the payload becomes their index, so the
// third text of a tile gets payload 2.
std::uint64_t TileWriter::encode(const CalculatedResult& result, ResultKind& kind,
                                 SharedTexts* texts) {
    if (std::uint64_t payload; inline_payload(result, payload, kind)) return payload;
    if (const auto* unavailable = std::get_if<UnavailableResult>(&result)) {
        kind = ResultKind::Unavailable;
        extras().unavailable.push_back(*unavailable);
        return extras_->unavailable.size() - 1;
    }
    kind = ResultKind::Text;
    CellValue::SharedText text = std::get<CellValue>(result).as_shared_text();
    extras().texts.push_back(texts != nullptr ? texts->share(std::move(text)) : std::move(text));
    return extras_->texts.size() - 1;
}

std::uint8_t TileWriter::placement_index(const ArrayPlacement& placement) {
    auto& placements = extras().placements;
    // The cells of one array sit together, so the placement is usually the last one.
    for (std::size_t i = placements.size(); i-- > 0;)
        if (placements[i] == placement) return static_cast<std::uint8_t>(i);
    // One placement per cell at most: the index fits its byte.
    placements.push_back(placement);
    return static_cast<std::uint8_t>(placements.size() - 1);
}

void TileWriter::add(unsigned bit, const CellParts& parts, SharedTexts* texts) {
    // Nothing is recorded for empty parts, so the cell's bit stays clear and the cell reads as
    // absent.
    if (parts.empty()) return;
    Slot slot;
    if (parts.shown != nullptr) {
        slot.flags |= Slot::shows;
        slot.set_payload(encode(parts.shown->result, slot.kind, texts));
        slot.origin = static_cast<std::uint8_t>(parts.shown->origin);
        if (parts.shown->origin != CellOrigin::DirectFormula) {
            // An array origin always carries its placement in a store.
            if (!parts.shown->placement)
                throw std::logic_error("array cells carry their placement");
            slot.placement = placement_index(*parts.shown->placement);
        }
        if (parts.own != nullptr) {
            slot.flags |= Slot::owns;
            // The pointer test skips the comparison when the caller passes the shown result itself
            // as the own one. A differing own result goes to the side list; shown 0 with own -0
            // counts as differing, because the bits are compared.
            if (parts.own != &parts.shown->result &&
                !same_result(*parts.own, parts.shown->result)) {
                slot.flags |= Slot::own_listed;
                extras().own.emplace_back(static_cast<std::uint8_t>(bit), *parts.own);
            }
        }
    } else if (parts.own != nullptr) {
        // With nothing shown, the own result takes the slot itself and needs no entry in the own
        // list.
        slot.flags |= Slot::owns;
        slot.set_payload(encode(*parts.own, slot.kind, texts));
    }
    put(bit, slot, parts.decimal);
}

void TileWriter::keep_decimal(unsigned bit, Slot& slot, const Decimal& decimal) {
    // Only a shown number can use the flag. The number 0.1 with the decimal 1 and exponent -1 sets
    // just the flag, while a decimal that is not the shortest text of its double is listed in
    // full.
    if (slot.kind == ResultKind::Number && (slot.flags & Slot::shows) != 0 &&
        is_shortest_decimal(std::bit_cast<double>(slot.payload()), decimal)) {
        slot.flags |= Slot::shortest;
    } else {
        slot.flags |= Slot::decimal_listed;
        extras().decimals.emplace_back(static_cast<std::uint8_t>(bit), decimal);
    }
}

// Moves the side data of a copied slot into this writer's own record. Indexes are local to a tile,
// so a text at index 5 in the source may become index 0 here. The slot must still hold the
// source's payload on entry, because that is used to find the item.
void TileWriter::copy_primary(const CellView& cell, Slot& slot) {
    const TileExtras* from = cell.tile_->extras_.get();
    switch (slot.kind) {
        case ResultKind::Text:
            extras().texts.push_back(from->texts[slot.payload()]);
            slot.set_payload(extras_->texts.size() - 1);
            break;
        case ResultKind::Unavailable:
            extras().unavailable.push_back(from->unavailable[slot.payload()]);
            slot.set_payload(extras_->unavailable.size() - 1);
            break;
        // The other kinds hold their value in the payload, which is valid in any tile.
        default:
            break;
    }
    if (const ArrayPlacement* array = cell.placement()) slot.placement = placement_index(*array);
}

void TileWriter::copy(const CellView& cell) {
    Slot slot = *cell.slot_;
    const TileExtras* from = cell.tile_->extras_.get();
    copy_primary(cell, slot);
    // The flags were copied with the slot, so each listed entry has to come along, or a later read
    // would follow a flag to a missing entry.
    if ((slot.flags & Slot::own_listed) != 0)
        extras().own.emplace_back(static_cast<std::uint8_t>(cell.bit_),
                                  *find_by_bit(from->own, cell.bit_));
    if ((slot.flags & Slot::decimal_listed) != 0)
        extras().decimals.emplace_back(static_cast<std::uint8_t>(cell.bit_),
                                       *find_by_bit(from->decimals, cell.bit_));
    // The mask and the slots must grow together: a slot's position is the number of set bits below
    // its own, so cells copied out of bit order would be read from the wrong slots.
    tile_.mask_ |= std::uint64_t{1} << cell.bit_;
    slots_.push_back(slot);
    if ((slot.flags & Slot::owns) != 0) ++tile_.own_count_;
    if ((slot.flags & Slot::shows) != 0) ++tile_.shown_count_;
}

void TileWriter::copy_shown(const CellView& cell) {
    const Slot& from_slot = *cell.slot_;
    Slot slot;
    // Starting from a fresh slot leaves out the own result and the decimal, so neither their flags
    // nor their list entries are carried over. The cell must show something, since the payload is
    // taken as the shown result.
    slot.flags = Slot::shows;
    slot.kind = from_slot.kind;
    slot.origin = from_slot.origin;
    slot.set_payload(from_slot.payload());
    copy_primary(cell, slot);
    tile_.mask_ |= std::uint64_t{1} << cell.bit_;
    slots_.push_back(slot);
    ++tile_.shown_count_;
}

ResultTile TileWriter::finish() {
    ResultTile out = std::move(tile_);
    // The slots are copied out rather than moved, so the writer keeps its buffer for the next
    // tile.
    out.slots_.assign(slots_.begin(), slots_.end());
    slots_.clear();
    if (extras_) out.extras_ = std::shared_ptr<const TileExtras>(std::move(extras_));
    // Both members were moved from; resetting them makes the writer ready for another tile, which
    // BandedTileWriter counts on when it takes one from its spares.
    tile_ = ResultTile();
    extras_.reset();
    return out;
}

namespace {

// Whether a slot names nothing in its tile's side record.
bool stands_alone(const Slot& slot) {
    // Such a slot can be replaced alone. Any other has entries in the side record, which tiles
    // hold as shared constant data.
    if ((slot.flags & (Slot::own_listed | Slot::decimal_listed)) != 0) return false;
    if (slot.kind == ResultKind::Text || slot.kind == ResultKind::Unavailable) return false;
    return (slot.flags & Slot::shows) == 0 ||
           slot.origin == static_cast<std::uint8_t>(CellOrigin::DirectFormula);
}

// shows_same for two slots that stand alone and show something.
bool same_shown_slot(const Slot& a, const Slot& b) {
    if (a.kind != b.kind || a.origin != b.origin) return false;
    // Numbers are compared as doubles to agree with shows_same, where 0 and -0 are equal though
    // their payloads differ.
    if (a.kind == ResultKind::Number)
        return std::bit_cast<double>(a.payload()) == std::bit_cast<double>(b.payload());
    return a.payload() == b.payload();
}

}  // namespace

// Replaces one cell's slot without rebuilding the tile, or returns Refused when the cell is absent
// or its old or new content needs the side record. The slot is assigned only after the last test,
// so a refusal leaves the tile as it was and the caller can take another route.
TileRewrite::Outcome TileRewrite::rewrite(unsigned bit, const CellParts& parts) {
    const std::uint64_t flag = std::uint64_t{1} << bit;
    if ((tile_.mask_ & flag) == 0) return Outcome::Refused;
    // The slot's index is the count of present cells before it. With bits 1, 2 and 4 set, bit 4
    // has two set bits below it and so uses slots_[2].
    Slot& slot = tile_.slots_[base::count_ones(tile_.mask_ & (flag - 1))];
    if (!stands_alone(slot)) return Outcome::Refused;
    // The slot TileWriter::add would write for this cell, where nothing beside the slot is
    // needed.
    Slot next;
    std::uint64_t payload = 0;
    if (parts.shown != nullptr) {
        // Array cells need a placement, and texts and unavailable results need an entry in the
        // side record, so none of them can be written here.
        if (parts.shown->origin != CellOrigin::DirectFormula ||
            !inline_payload(parts.shown->result, payload, next.kind))
            return Outcome::Refused;
        next.flags = Slot::shows;
        if (parts.own != nullptr) {
            if (parts.own != &parts.shown->result && !same_result(*parts.own, parts.shown->result))
                return Outcome::Refused;
            next.flags |= Slot::owns;
        }
    } else if (parts.own != nullptr) {
        if (!inline_payload(*parts.own, payload, next.kind)) return Outcome::Refused;
        next.flags = Slot::owns;
    }
    next.set_payload(payload);
    if (parts.decimal != nullptr) {
        // A decimal is accepted only where keep_decimal would use the flag; otherwise it would
        // have to be listed.
        if (next.kind != ResultKind::Number || (next.flags & Slot::shows) == 0 ||
            !is_shortest_decimal(std::bit_cast<double>(payload), *parts.decimal))
            return Outcome::Refused;
        next.flags |= Slot::shortest;
    }
    constexpr std::uint8_t parts_flags = Slot::shows | Slot::owns;
    // The tile counts its shown and own cells, and those counts are not adjusted here, so a cell
    // may not gain or lose either part.
    if ((next.flags & parts_flags) != (slot.flags & parts_flags)) return Outcome::Refused;
    // Must be worked out before the slot is overwritten. Same speaks only of what is shown: a cell
    // that just owns a result reports Same even when that result is new, and the slot is written
    // either way.
    const bool changed = (next.flags & Slot::shows) != 0 && !same_shown_slot(slot, next);
    slot = next;
    return changed ? Outcome::Changed : Outcome::Same;
}

// Finds or creates the writer of the cell's tile among those open for the current band. Cells read
// row by row switch between tiles side by side, so all of a band's tiles stay open together. The
// cells must come band by band: returning to a finished band would produce a second tile with the
// same key.
TileWriter& BandedTileWriter::writer_for(const CellKey& cell) {
    const base::u128 tile = tile_key(cell);
    if (tile_band(tile) != band_key_) {
        finish_band();
        band_key_ = tile_band(tile);
    }
    // The low eleven bits of a tile key number the tile within its band; finish_band puts them
    // back with the shift by 11.
    const auto column_band = static_cast<std::uint32_t>(tile & 0x7FF);
    auto writer = std::ranges::lower_bound(band_, column_band, {},
                                           [](const auto& entry) { return entry.first; });
    if (writer == band_.end() || writer->first != column_band) {
        TileWriter fresh;
        // A used writer is preferred to a new one because it still has its slot buffer.
        if (!spare_.empty()) {
            fresh = std::move(spare_.back());
            spare_.pop_back();
        }
        writer = band_.emplace(writer, column_band, std::move(fresh));
    }
    last_tile_ = static_cast<std::uint64_t>(tile);
    // Taken after the insertion, which may move the other writers of the band.
    last_writer_ = &writer->second;
    return writer->second;
}

void BandedTileWriter::add(const CellKey& cell, const CellParts& parts) {
    writer_of(cell).add(tile_bit(cell), parts, &texts_);
}

void BandedTileWriter::finish_band() {
    for (auto& [column_band, writer] : band_) {
        // A writer can be empty when its cells had only empty parts; no tile is made for it. The
        // band's writers are kept in column order, so its tiles are emitted in ascending key
        // order.
        if (!writer.empty()) tiles_.emplace_back(band_key_ << 11 | column_band, writer.finish());
        spare_.push_back(std::move(writer));
    }
    band_.clear();
    last_tile_ = ~std::uint64_t{0};
    // The writers have just moved to the spares, so a remembered pointer would no longer lead to
    // an open tile.
    last_writer_ = nullptr;
}

std::vector<std::pair<base::u128, ResultTile>> BandedTileWriter::finish() {
    // The last band has no following cell to close it, so it is closed here. The band key and the
    // shared texts are then reset and the tiles handed over, leaving the object empty for another
    // run.
    finish_band();
    band_key_ = ~base::u128{0};
    texts_ = {};
    return std::exchange(tiles_, {});
}

// ---- Lookups and walks -------------------------------------------------------------

const ResultTile* find_tile(const TileMap& tiles, const CellKey& cell) {
    return persistent_store::radix_get(tiles.root(), tile_key(cell));
}

std::optional<CellView> find_cell(const TileMap& tiles, const CellKey& cell) {
    const ResultTile* tile = find_tile(tiles, cell);
    // A missing tile and an absent cell within a tile both give an empty answer.
    if (tile == nullptr) return std::nullopt;
    return tile->at(tile_bit(cell));
}

std::optional<CellView> TileCursor::find(const CellKey& cell) {
    const base::u128 key = tile_key(cell);
    // Consecutive cells of one tile cost a single descent. A missing tile is remembered too, as
    // null, so further cells in the same gap are not looked up again.
    if (key != last_key_) {
        last_key_ = key;
        last_ = cursor_.get(key);
    }
    if (last_ == nullptr) return std::nullopt;
    return last_->at(tile_bit(cell));
}

// Keeps a few recent tiles ordered from most to least recently used, for lookups that alternate
// between several areas. Tiles that do not exist occupy entries as well, with a null pointer.
std::optional<CellView> TileCache::find(const CellKey& cell) {
    const base::u128 key = tile_key(cell);
    std::size_t found = 0;
    while (found < recent_.size() && recent_[found].key != key) ++found;
    if (found == recent_.size()) {
        found = recent_.size() - 1;  // the least recent goes
        recent_[found] = {key, cursor_.get(key)};
    }
    // Copied first, because the shift below overwrites this position. With found at 2, entries 0
    // and 1 move to 1 and 2 and the copy goes to the front; with found at 0 nothing moves.
    const Entry entry = recent_[found];
    std::move_backward(recent_.begin(), recent_.begin() + static_cast<std::ptrdiff_t>(found),
                       recent_.begin() + static_cast<std::ptrdiff_t>(found) + 1);
    recent_[0] = entry;
    if (entry.tile == nullptr) return std::nullopt;
    return entry.tile->at(tile_bit(cell));
}

// Gathers the tiles of the next band so that their cells can be walked row by row across them;
// false when no tile is left. The end of a band shows only once a tile of the following one has
// been read, so that tile waits in pending_ for the next call. This needs the tiles to arrive with
// each band's tiles together.
bool TileWalk::load_band() {
    band_.clear();
    auto take = [&] {
        pending_.reset();
        if (auto item = tiles_.next()) pending_.emplace(item->key, &item->value);
    };
    if (!started_) {
        started_ = true;
        take();
    }
    if (!pending_) return false;
    const base::u128 band = tile_band(pending_->first);
    while (pending_ && tile_band(pending_->first) == band) {
        band_.push_back({pending_->first, pending_->second});
        take();
    }
    // The position inside the band starts over, since it still refers to the band before.
    row_ = 0;
    tile_ = 0;
    loaded_ = false;
    return true;
}

std::optional<TileWalk::Item> TileWalk::next() {
    std::optional<Item> item;
    // Returning false stops the walk after one cell, so each call takes a single step. At the end
    // the callback is not run and the item stays empty.
    each([&](const CellKey& cell, const CellView& view) {
        item.emplace(Item{cell, view});
        return false;
    });
    return item;
}

}  // namespace gridmint::calculation::store::tiles
