/*
 * Tests of how calculation results are handed on as deltas. DeltaHistory takes deltas whose
 * cursors rise by one, drops the oldest once a count or byte bound is passed, and serves pages to
 * a caller who names the last cursor it has seen. The later tests cover what a delta carries:
 * changed cells as a plain list or packed into tiles, walks over such tiles, and the checks that
 * refuse a delta calculated for a session that has moved on. Packed forms are compared with the
 * plain list they came from, so the list is the reference for content and order.
 */
#include "calculation/pipeline/delta_feed.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::pipeline;
using gridmint::workbook::CellValue;

// The cursor doubles as the result revision and as the number in the single changed cell, so
// deltas with different cursors also differ in content. delta_at(3) has cursor 3, revision 3 and
// 3.0 in cell {1, 1, 1}.
CalculationDelta delta_at(std::uint64_t cursor) {
    CalculationDelta delta;
    delta.cursor = cursor;
    delta.result_revision = cursor;
    delta.changed_cells.push_back(
        {{1, 1, 1}, store::CalculatedCell::direct(CellValue::number(double(cursor)))});
    return delta;
}

// Cursors start at 1 and leave no gap, because append throws a logic_error when a cursor is
// skipped. Past the count bound the earliest deltas are already gone from the history that is
// returned.
DeltaHistory history_of(std::uint64_t calculations) {
    DeltaHistory history;
    for (std::uint64_t cursor = 1; cursor <= calculations; ++cursor)
        history.append(delta_at(cursor));
    return history;
}

std::vector<std::uint64_t> cursors(const DeltaPage& page) {
    std::vector<std::uint64_t> out;
    for (const auto& delta : page.deltas) out.push_back(delta->cursor);
    return out;
}

TEST(DeltaFeed, ANewSessionHasNoDeltasAndNoNextCursor) {
    DeltaHistory history;
    // With nothing ever appended no cursor can have expired, so even 7, which is ahead of
    // everything, reads as an empty page and not as an error.
    for (std::uint64_t cursor : {0u, 7u}) {
        auto page = history.read(cursor, 0, {}).value();
        EXPECT_TRUE(page.deltas.empty());
        EXPECT_FALSE(page.next_cursor);
        EXPECT_EQ(page.requested_cursor, cursor);
    }
}

TEST(DeltaFeed, KeepsTheLast256AndAcceptsACursorJustBeforeTheOldest) {
    // 300 appends against a bound of 256 drop 300 - 256 = 44 deltas, cursors 1 to 44, which leaves
    // 45 as the oldest.
    auto history = history_of(300);
    EXPECT_EQ(history.size(), 256u);
    EXPECT_EQ(history.oldest().cursor, 45u);

    // A cursor names the last delta already seen, so 44 asks for 45 onwards and nothing is
    // missing. A limit of 0 gives the full page of 100, here cursors 45 to 144, and the next
    // cursor is the last one on the page.
    auto page = history.read(44, 0, {}).value();
    ASSERT_EQ(page.deltas.size(), 100u);
    EXPECT_EQ(page.deltas.front()->cursor, 45u);
    EXPECT_EQ(page.next_cursor, 144u);

    // Cursor 43 would need delta 44, which is dropped. The read fails so that the caller learns of
    // the gap instead of silently skipping a delta.
    auto expired = history.read(43, 0, {});
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().kind(), SessionErrorKind::DeltaCursorExpired);
    EXPECT_EQ(expired.error().detail(), "cursor=43, oldest=45");
    // 0 stands for "nothing yet" and is never expired: it pages from the oldest.
    EXPECT_EQ(history.read(0, 1, {}).value().deltas.front()->cursor, 45u);
}

TEST(DeltaFeed, PagesFollowTheNextCursorToTheEnd) {
    auto history = history_of(150);
    auto first = history.read(0, 0, {}).value();
    EXPECT_EQ(first.deltas.size(), 100u);
    // This is an ASSERT because the next read dereferences the optional. The value goes back
    // unchanged: reading after 100 starts at 101, so pages neither overlap nor leave a gap.
    ASSERT_EQ(first.next_cursor, 100u);
    auto second = history.read(*first.next_cursor, 0, {}).value();
    EXPECT_EQ(cursors(second).size(), 50u);
    EXPECT_EQ(second.deltas.front()->cursor, 101u);
    EXPECT_FALSE(second.next_cursor);
    // Exactly one page left gives no next cursor either.
    EXPECT_FALSE(history.read(50, 100, {}).value().next_cursor);
    // A caller that is up to date (150) and one ahead of the feed (999) both get an empty page.
    // Only cursors that fell behind are errors.
    EXPECT_TRUE(history.read(150, 0, {}).value().deltas.empty());
    EXPECT_TRUE(history.read(999, 0, {}).value().deltas.empty());
}

TEST(DeltaFeed, APageAboveTheLimitFails) {
    auto history = history_of(3);
    EXPECT_EQ(cursors(history.read(0, 100, {}).value()), (std::vector<std::uint64_t>{1, 2, 3}));
    // A limit above 100 is refused and not cut down to 100, even though only three deltas are held
    // and they would fit on one page.
    auto refused = history.read(0, 101, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), SessionErrorKind::DeltaPageLimitExceeded);
    EXPECT_EQ(refused.error().detail(), "requested=101, limit=100");
}

// A delta whose one changed cell holds `text`, shared, as a calculation store shares it.
CalculationDelta text_delta_at(std::uint64_t cursor, const CellValue::SharedText& text) {
    CalculationDelta delta;
    // The result revision keeps its default, since the tests built on this helper look only at
    // cursors and sizes.
    delta.cursor = cursor;
    delta.changed_cells.push_back(
        {{1, 1, 1}, store::CalculatedCell::direct(CellValue::shared_text(text))});
    return delta;
}

// Turns a read into one string to compare: "accepted" for a page, otherwise the error's detail.
// The error kind is checked here, so callers need to state only the cursors they expect.
std::string expired_detail(const DeltaHistory& history, std::uint64_t cursor) {
    auto page = history.read(cursor, 0, {});
    if (page) return "accepted";
    EXPECT_EQ(page.error().kind(), SessionErrorKind::DeltaCursorExpired);
    return page.error().detail().value_or("");
}

TEST(DeltaFeed, RetainsAtMost64MiBOfChangedCellsDroppingTheOldest) {
    // Each delta holds one MiB of text; the same text counts once per delta holding it.
    auto mebibyte = CellValue::SharedText::make(std::string(std::size_t{1} << 20, 'x'));
    // The cost of one delta is measured and not written as a number, so the expectations below
    // follow any change in the size of the surrounding structures.
    const std::uint64_t per_delta = retained_bytes(text_delta_at(1, mebibyte));
    // The excess over one MiB matters: 64 deltas of exactly one MiB would just fit in 64 MiB,
    // while with any overhead only 63 do.
    ASSERT_GT(per_delta, std::uint64_t{1} << 20);
    DeltaHistory history;
    for (std::uint64_t cursor = 1; cursor <= 100; ++cursor)
        history.append(text_delta_at(cursor, mebibyte));

    const std::uint64_t kept =
        max_retained_delta_bytes / per_delta;  // 63: a 64th would pass the bound
    // 100 appends stay well below the count bound of 256, so the byte bound alone decides what is
    // dropped here.
    EXPECT_EQ(history.size(), kept);
    EXPECT_EQ(history.retained_bytes(), kept * per_delta);
    EXPECT_LE(history.retained_bytes(), max_retained_delta_bytes);
    // With 63 kept out of 100, the oldest is 100 - 63 + 1 = 38. Cursor 37 is then still accepted,
    // as it needs 38 next, while 36 needs the dropped 37.
    const std::uint64_t oldest = 100 - kept + 1;
    EXPECT_EQ(history.oldest().cursor, oldest);
    // A cursor of a dropped delta is expired exactly as one beyond the count bound is.
    EXPECT_EQ(expired_detail(history, oldest - 2),
              "cursor=" + std::to_string(oldest - 2) + ", oldest=" + std::to_string(oldest));
    EXPECT_EQ(expired_detail(history, oldest - 1), "accepted");
    EXPECT_EQ(history.read(oldest - 1, 1, {}).value().deltas.front()->cursor, oldest);
}

TEST(DeltaFeed, ADeltaAboveTheByteBoundAloneEmptiesTheHistoryButKeepsTheCursors) {
    auto text = CellValue::SharedText::make(std::string(100, 'x'));
    const std::uint64_t per_delta = retained_bytes(text_delta_at(1, text));
    // The second argument is the byte bound, set to exactly two deltas. A total equal to the bound
    // is kept, so the third append drops cursor 1 and leaves 2 and 3.
    DeltaHistory history(256, 2 * per_delta);
    for (std::uint64_t cursor = 1; cursor <= 3; ++cursor)
        history.append(text_delta_at(cursor, text));
    EXPECT_EQ(history.size(), 2u);
    EXPECT_EQ(history.oldest().cursor, 2u);

    CalculationDelta large = text_delta_at(4, text);
    // The test relies on these three cells costing more than the whole bound of 2 * per_delta, so
    // that dropping older deltas cannot make room for this one.
    large.changed_cells.resize(3, large.changed_cells.front());
    // Cursor 4 counts as appended although its delta is not kept. The history then expects 5 next
    // and reports 5 as its oldest while it holds nothing.
    history.append(std::move(large));
    EXPECT_TRUE(history.empty());
    EXPECT_EQ(history.retained_bytes(), 0u);
    // A caller behind the dropped delta is told so instead of reading an empty page.
    EXPECT_EQ(expired_detail(history, 3), "cursor=3, oldest=5");
    EXPECT_EQ(expired_detail(history, 1), "cursor=1, oldest=5");
    // None of these is expired: 0 means nothing seen yet, 4 is the last cursor appended, and 9 is
    // ahead of the feed.
    for (std::uint64_t cursor : {0u, 4u, 9u}) {
        auto page = history.read(cursor, 0, {}).value();
        EXPECT_TRUE(page.deltas.empty());
        EXPECT_FALSE(page.next_cursor);
    }
    // The feed goes on from the next cursor.
    EXPECT_THROW(history.append(text_delta_at(6, text)), std::logic_error);
    // Once 5 is held, a caller at 4 goes on normally. A caller at 3 stays expired, because delta 4
    // can no longer be delivered.
    history.append(text_delta_at(5, text));
    EXPECT_EQ(history.read(4, 0, {}).value().deltas.front()->cursor, 5u);
    EXPECT_EQ(expired_detail(history, 3), "cursor=3, oldest=5");
}

// Packed cells read back exactly as listed: every kind of result, array placements,
// several tiles of a row band, bands and sheets; the packed form holds less than the list.
TEST(ChangedCells, PackedCellsReadBackAsListed) {
    using store::CalculatedCell;
    // The area runs from row 3, column 9 to row 4, column 10, with its origin at {1, 3, 9}. Only
    // three of its four cells are listed below, so each cell has to keep the placement without
    // relying on a complete array.
    const store::ArrayPlacement spill{{3, 9, 4, 10}, {1, 3, 9}};
    // The list ascends by sheet, row and column and names no cell twice. Keep that when adding
    // cases: a repeated cell stops the list from packing, as the end of this test shows.
    std::vector<ChangedCell> cells = {
        {{1, 1, 1}, CalculatedCell::direct(CellValue::number(1.5))},
        {{1, 1, 2}, CalculatedCell::direct(CellValue::text("a text"))},
        {{1, 1, 9}, CalculatedCell::direct(CellValue::logical(true))},
        {{1, 2, 1}, CalculatedCell::direct(CellValue::error(gridmint::workbook::ErrorValue::Div0))},
        {{1, 2, 17},
         CalculatedCell::direct(store::UnavailableResult::create(
             UnavailableReason::UnsupportedFunction, std::string("NOPE")))},
        {{1, 3, 9}, {CellValue::number(1), store::CellOrigin::DynamicSpill, spill}},
        {{1, 3, 10}, {CellValue::number(2), store::CellOrigin::DynamicSpill, spill}},
        {{1, 4, 9}, {CellValue::blank(), store::CellOrigin::DynamicSpill, spill}},
        {{1, 9, 1},
         CalculatedCell::direct(
             store::UnavailableResult::create(UnavailableReason::CircularReference))},
        {{2, 1, 1}, CalculatedCell::direct(CellValue::number(-3))},
    };
    // These 200 rows bring the list to 210 cells, enough to be packed and for the saving in bytes
    // to outweigh the fixed cost of the tiles.
    for (std::uint32_t row = 20; row < 220; ++row)
        cells.push_back({{2, row, 3}, CalculatedCell::direct(CellValue::number(row))});
    CalculationDelta listed;
    listed.changed_cells = cells;
    CalculationDelta packed = listed;
    packed.changed_cells.pack();
    // A non-null tiles() is what tells the packed form from the list. Without this check the
    // comparisons below would also pass if pack() had done nothing.
    ASSERT_NE(packed.changed_cells.tiles(), nullptr);
    EXPECT_EQ(packed.changed_cells.size(), cells.size());
    EXPECT_EQ(packed.changed_cells, cells);
    EXPECT_EQ(packed, listed);
    EXPECT_LT(retained_bytes(packed), retained_bytes(listed) / 3);

    // Tiles handed over whole read the same and hold the same as the packed list; fewer
    // cells than packed_from become the list.
    auto tiles_of = [](const std::vector<ChangedCell>& list) {
        store::tiles::BandedTileWriter writer;
        // Only the shown entry is given for each cell; the other two parts are null, as a changed
        // cell has nothing to put there.
        for (const ChangedCell& changed : list)
            writer.add(changed.cell, store::tiles::CellParts{nullptr, &changed.entry, nullptr});
        return writer.finish();
    };
    CalculationDelta handed;
    handed.changed_cells = ChangedCells::of_tiles(tiles_of(cells), cells.size());
    ASSERT_NE(handed.changed_cells.tiles(), nullptr);
    EXPECT_EQ(handed.changed_cells, cells);
    EXPECT_EQ(retained_bytes(handed), retained_bytes(packed));
    // One cell below the packing threshold. of_tiles must then turn the tiles back into a list,
    // and the equal byte counts below check that it costs no more than a list built directly.
    const std::vector<ChangedCell> few(cells.begin(),
                                       cells.begin() + ChangedCells::packed_from - 1);
    CalculationDelta few_listed;
    few_listed.changed_cells = few;
    CalculationDelta few_handed;
    few_handed.changed_cells = ChangedCells::of_tiles(tiles_of(few), few.size());
    EXPECT_EQ(few_handed.changed_cells.tiles(), nullptr);
    EXPECT_EQ(few_handed.changed_cells, few);
    EXPECT_EQ(retained_bytes(few_handed), retained_bytes(few_listed));
    EXPECT_TRUE(ChangedCells::of_tiles({}, 0).empty());

    // Visited in place, every form hands out the same cells, and the first false stops it.
    for (const ChangedCells* form :
         {&listed.changed_cells, &packed.changed_cells, &handed.changed_cells}) {
        std::vector<ChangedCell> visited;
        // The list form hands out ChangedCell and the tile forms hand out ShownCell, so the
        // generic callback is compiled for both and picks its branch by type. A ShownCell has to
        // be turned into an entry through its view first.
        EXPECT_TRUE(form->visit_each([&](const auto& cell) {
            if constexpr (std::is_same_v<std::decay_t<decltype(cell)>, ShownCell>)
                visited.push_back({cell.cell, cell.view.shown()});
            else
                visited.push_back(cell);
            return true;
        }));
        EXPECT_EQ(visited, cells);
        std::size_t seen = 0;
        // The callback returns true for cells 1 to 4 and false for the fifth, so a count of
        // exactly 5 shows that no cell is visited after the stop.
        EXPECT_FALSE(form->visit_each([&](const auto&) { return ++seen < 5; }));
        EXPECT_EQ(seen, 5u);
    }

    // A list with a repeated cell, and a list shorter than a tile, stay lists.
    std::vector<ChangedCell> repeated = cells;
    // Index 100 is the cell {2, 110, 3}, which now stands twice in a row. pack() must leave such a
    // list as it is and not merge the two entries.
    repeated.insert(repeated.begin() + 100, repeated[100]);
    const std::vector<ChangedCell> short_list(cells.begin(),
                                              cells.begin() + ChangedCells::packed_from - 1);
    for (const auto& list : {repeated, short_list}) {
        ChangedCells kept = list;
        kept.pack();
        EXPECT_EQ(kept.tiles(), nullptr);
        EXPECT_EQ(kept, list);
    }
}

// Tiles whose cells have an own result, a shown part or both: a walk over one part reads
// each cell of that part from its own slot, over several tiles of a row band and over
// bands, and a walk stopped by each() goes on where it stopped.
TEST(TileWalk, ReadsTheCellsOfOnePartFromTheirSlotsAndResumesAfterAStop) {
    namespace tiles = store::tiles;
    // Either part may be absent, but each cell made below has at least one. This plain list is
    // what the walks are checked against.
    struct Cell {
        store::CellKey key;
        std::optional<store::CalculatedResult> own;
        std::optional<store::CalculatedCell> shown;
    };
    std::vector<Cell> cells;
    for (std::uint32_t row = 1; row <= 20; ++row)
        for (std::uint32_t column : {1u, 2u, 3u, 8u, 9u, 17u}) {
            // The number is unique to its cell within the sheet, such as 2017 for row 20, column
            // 17, so a value read from a neighbouring slot would show.
            const double number = row * 100.0 + column;
            Cell& cell = cells.emplace_back(Cell{{1, row, column}, {}, {}});
            // The remainder of row + column picks the parts: 0 gives only a shown part, 1 only an
            // own result, 2 both. In row 1, column 1 has both, column 2 only shows and column 3
            // only owns. The shown number is negative, so reading the wrong part would show too.
            if ((row + column) % 3 != 0) cell.own = CellValue::number(number);
            if ((row + column) % 3 != 1)
                cell.shown = store::CalculatedCell::direct(CellValue::number(-number));
        }
    // The last cell sits on another sheet and has no shown part, so the walk over own results must
    // reach it and the walk over shown parts must end without it.
    cells.push_back({{2, 3, 4}, CellValue::number(7), {}});
    // The writer gets pointers into the cells vector, so the vector must be complete by now:
    // growing it later could move the parts.
    tiles::BandedTileWriter writer;
    for (const Cell& cell : cells)
        writer.add(cell.key,
                   {cell.own ? &*cell.own : nullptr, cell.shown ? &*cell.shown : nullptr, nullptr});
    const auto map = tiles::TileMap::bulk_build(writer.finish());

    using Read = std::pair<store::CellKey, double>;
    auto number_of = [](const store::CalculatedResult& result) {
        return std::get<CellValue>(result).as_number();
    };
    for (const std::uint8_t part : {tiles::Slot::owns, tiles::Slot::shows}) {
        std::vector<Read> expected;
        for (const Cell& cell : cells) {
            if (part == tiles::Slot::owns && cell.own)
                expected.emplace_back(cell.key, number_of(*cell.own));
            if (part == tiles::Slot::shows && cell.shown)
                expected.emplace_back(cell.key, number_of(cell.shown->result));
        }
        // own() can be dereferenced without a check because a walk over that part hands out only
        // cells that have an own result.
        auto read = [&](const store::CellKey& key, const tiles::CellView& view) {
            return Read{key,
                        number_of(part == tiles::Slot::owns ? *view.own() : view.shown().result)};
        };
        std::vector<Read> stepped;
        tiles::TileWalk stepping(map, part);
        while (auto item = stepping.next()) stepped.push_back(read(item->cell, item->view));
        EXPECT_EQ(stepped, expected);

        std::vector<Read> visited;
        tiles::TileWalk visiting(map, part);
        // each() returns false when the callback stopped it and true at the end, so the loop calls
        // it until the walk is done. The cell that causes a stop is already read and must not come
        // again. There are 81 own results, so the walk stops 11 times, after 7, 14 and so on up to
        // 77, and the twelfth call reads the last four.
        while (!visiting.each([&](const store::CellKey& key, const tiles::CellView& view) {
            visited.push_back(read(key, view));
            return visited.size() % 7 != 0;
        })) {
        }
        EXPECT_EQ(visited, expected);
    }
}

TEST(BuildCalculationDelta, RefusesStaleAndCancelledOutcomesAndCopiesTheCells) {
    auto token = CancellationToken::create();
    // The state holds the current revision, 7, and the calculation cursor, 3. A delta is accepted
    // when the revision it was calculated at and its own cursor both match these.
    DeltaInstallState session{7, 3};
    CalculationDelta proposed = delta_at(3);
    // Removed cells and the reason are filled in too, so the equality below covers more than the
    // changed cell.
    proposed.removed_cells = {{1, 2, 2}};
    proposed.reason = RecalculationReason::DirtySubset;

    auto built = build_calculation_delta(session, proposed, 7, *token).value();
    EXPECT_EQ(built, proposed);

    auto stale_revision = build_calculation_delta(session, proposed, 6, *token);
    ASSERT_FALSE(stale_revision);
    EXPECT_EQ(stale_revision.error().kind(), SessionErrorKind::StaleResult);
    EXPECT_EQ(stale_revision.error().detail(), "calculated=6, current=7");

    // The revision matches this time, so only the cursor can cause the refusal.
    auto stale_cursor = build_calculation_delta({7, 4}, proposed, 7, *token);
    ASSERT_FALSE(stale_cursor);
    EXPECT_EQ(stale_cursor.error().detail(), "calculation_cursor=3, current=4");

    // The cursors agree, so this is not staleness. It is refused because no cursor could follow
    // the largest 64-bit value.
    CalculationDelta last = delta_at(UINT64_MAX);
    auto exhausted = build_calculation_delta({7, UINT64_MAX}, last, 7, *token);
    ASSERT_FALSE(exhausted);
    EXPECT_EQ(exhausted.error().kind(), SessionErrorKind::DeltaLimitExceeded);
    EXPECT_EQ(exhausted.error().detail(), "delta cursor exhausted");

    // Cancelling comes last because every call above shares this token. The arguments are those of
    // the first, successful call, so only the token makes the difference.
    token->cancel();
    auto cancelled = build_calculation_delta(session, proposed, 7, *token);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), SessionErrorKind::Cancelled);
    EXPECT_FALSE(cancelled.error().detail());
}

TEST(RecalculationReason, WordsInOrder) {
    EXPECT_EQ(recalculation_reason_word(RecalculationReason::InitialCalculation),
              "initial_calculation");
    EXPECT_EQ(recalculation_reason_word(RecalculationReason::DirtySetCoversWorkbook),
              "dirty_set_covers_workbook");
    // The number pins the position of this reason: adding or removing one before it would shift
    // the value and fail here.
    EXPECT_EQ(static_cast<int>(RecalculationReason::DirtySetCoversWorkbook), 8);
    EXPECT_EQ(reported_mode_word(ReportedMode::Full), "full");
}

}  // namespace
