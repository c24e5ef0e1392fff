#include "calculation/store/calculation_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "calculation/cancellation.hpp"
#include "calculation/store/number_patch.hpp"
#include "workbook/workbook_model.hpp"

namespace {

using namespace gridmint::calculation;
using namespace gridmint::calculation::store;
using gridmint::base::u128;
using gridmint::workbook::CellValue;
using gridmint::workbook::Digest;
using gridmint::workbook::ErrorValue;
using gridmint::workbook::WorkbookModel;

using SharedWorkbook = std::shared_ptr<const WorkbookModel>;

SharedWorkbook default_workbook() {
    return std::make_shared<const WorkbookModel>(WorkbookModel::new_default());
}

// The default workbook built again with other provenance and revision.
SharedWorkbook workbook_with(std::optional<Digest> package, std::uint64_t revision) {
    gridmint::workbook::WorkbookContent content;
    content.sheets = WorkbookModel::new_default().sheets();
    content.provenance = {gridmint::workbook::writer_provider(), package};
    auto model = gridmint::workbook::build_workbook_snapshot(std::move(content)).value();
    model.set_semantic_revision(revision);
    return std::make_shared<const WorkbookModel>(std::move(model));
}

CalculatedCell direct(double value) {
    return CalculatedCell::direct(CellValue::number(value));
}

template <class V>
std::vector<std::pair<u128, V>> contents(const CalculationRadix<V>& radix) {
    std::vector<std::pair<u128, V>> out;
    persistent_store::RadixIter<V> walk(radix);
    while (auto item = walk.next()) out.emplace_back(item->key, item->value);
    return out;
}

template <class Walk>
auto contents(Walk walk) {
    std::vector<std::pair<u128, std::remove_cvref_t<decltype(walk.next()->value)>>> out;
    while (auto item = walk.next()) out.emplace_back(item->key, item->value);
    return out;
}

// The exact decimals of every cell, by stored key.
std::vector<std::pair<u128, Decimal>> decimals_of(const CalculationStore& store) {
    std::vector<std::pair<u128, Decimal>> out;
    persistent_store::RadixIter<tiles::ResultTile> walk(store.cells);
    while (auto item = walk.next())
        for (unsigned bit = 0; bit < 64; ++bit)
            if (auto cell = item->value.at(bit))
                if (auto exact = cell->decimal())
                    out.emplace_back(tiles::tile_cell(item->key, bit).stored_key(), *exact);
    std::ranges::sort(out, {}, [](const auto& entry) { return entry.first; });
    return out;
}

void expect_same_results(const CalculationStore& a, const CalculationStore& b) {
    EXPECT_EQ(contents(calculation_store_formula_results(a)),
              contents(calculation_store_formula_results(b)));
    EXPECT_EQ(contents(calculation_store_cells(a)), contents(calculation_store_cells(b)));
    EXPECT_EQ(contents(a.array_members), contents(b.array_members));
    EXPECT_EQ(decimals_of(a), decimals_of(b));
    EXPECT_EQ(a.formula_result_count, b.formula_result_count);
    EXPECT_EQ(a.materialized_cell_count, b.materialized_cell_count);
}

std::vector<CellKey> members_of(const CalculationStore& store, CellKey anchor) {
    auto span = calculation_store_anchor_members(store, anchor);
    return {span.begin(), span.end()};
}

// The patch form of an update of ordered maps.
StorePatch patch_of(CalculationStoreUpdate update) {
    StorePatch patch;
    patch.workbook = std::move(update.workbook);
    patch.replaced_anchors.assign(update.replaced_anchors.begin(), update.replaced_anchors.end());
    patch.removed_formulas.assign(update.removed_formulas.begin(), update.removed_formulas.end());
    patch.formula_results.assign(update.formula_result_updates.begin(),
                                 update.formula_result_updates.end());
    patch.cells.assign(update.cell_updates.begin(), update.cell_updates.end());
    patch.decimals.assign(update.decimal_result_updates.begin(),
                          update.decimal_result_updates.end());
    return patch;
}

// The same patch with its cells standing for the formulas' results, when each cell is a
// direct formula's showing its own result; none otherwise.
std::optional<StorePatch> with_own_results_in_cells(const StorePatch& patch) {
    if (patch.cells.size() != patch.formula_results.size()) return std::nullopt;
    for (std::size_t i = 0; i < patch.cells.size(); ++i) {
        const auto& [key, cell] = patch.cells[i];
        if (patch.formula_results[i].first != key ||
            !(cell == CalculatedCell::direct(patch.formula_results[i].second)))
            return std::nullopt;
    }
    StorePatch shared = patch;
    shared.formula_results.clear();
    shared.cells_are_own_results = true;
    return shared;
}

// The same patch, its cells standing for the formulas' results, with the cells that show a
// number and have no decimal given as direct numbers instead; none when it has none.
std::optional<std::pair<StorePatch, DirectNumbers>> with_direct_numbers(const StorePatch& patch) {
    if (!patch.cells_are_own_results) return std::nullopt;
    StorePatch rest = patch;
    rest.cells.clear();
    DirectNumbers numbers;
    for (const auto& [key, cell] : patch.cells) {
        const auto* value = std::get_if<CellValue>(&cell.result);
        const bool decimal = std::ranges::any_of(
            patch.decimals, [&](const auto& entry) { return entry.first == key; });
        if (!decimal && cell.origin == CellOrigin::DirectFormula && value != nullptr &&
            value->kind() == CellValue::Kind::Number)
            numbers.emplace_back(key, value->as_number());
        else
            rest.cells.emplace_back(key, cell);
    }
    if (numbers.empty()) return std::nullopt;
    return std::pair{std::move(rest), std::move(numbers)};
}

// What tiles given in key order show, cell by cell in key order.
std::vector<std::pair<CellKey, CalculatedCell>> shown_cells(
    std::vector<std::pair<u128, tiles::ResultTile>> given) {
    EXPECT_TRUE(std::ranges::is_sorted(given, {}, [](const auto& tile) { return tile.first; }));
    const auto map = tiles::TileMap::bulk_build(std::move(given));
    std::vector<std::pair<CellKey, CalculatedCell>> out;
    tiles::TileWalk walk(map, tiles::Slot::shows);
    while (auto item = walk.next()) {
        EXPECT_EQ(item->view.flags(), tiles::Slot::shows);  // only the shown part
        out.emplace_back(item->cell, item->view.shown());
    }
    return out;
}

// A spill of rows x columns numbered from `first`, anchored at `anchor`.
CellMap<CalculatedCell> spill(CellKey anchor, std::uint32_t rows, std::uint32_t columns,
                              double first) {
    std::vector<CellValue> values;
    for (std::uint32_t i = 0; i < rows * columns; ++i)
        values.push_back(CellValue::number(first + i));
    auto cells =
        array_cells(anchor, rows, columns, std::move(values), CellOrigin::DynamicSpill).value();
    return {cells.begin(), cells.end()};
}

TEST(CalculationStoreKey, EncodesAndDecodesTheLastCell) {
    CellKey last{3, 1048576, 16384};
    u128 expected = (u128{3} << 34) | (u128{1048575} << 14) | u128{16383};
    EXPECT_EQ(last.stored_key(), expected);
    EXPECT_EQ(CellKey::from_stored_key(expected), last);
    EXPECT_THROW(CellKey::from_stored_key(u128{5}), std::logic_error);
    // Key order is (sheet id, row, column) order.
    EXPECT_LT((CellKey{1, 1048576, 16384}.stored_key()), (CellKey{2, 1, 1}.stored_key()));
    EXPECT_LT((CellKey{2, 1, 16384}.stored_key()), (CellKey{2, 2, 1}.stored_key()));
}

TEST(CalculationStore, EmptyMapsGiveEmptyStoresEvenWhenCancelledOnceTheFingerprintIsCached) {
    auto workbook = default_workbook();
    auto token = CancellationToken::create();
    auto first = assemble_calculation_store({}, {}, {}, *workbook, {},
                                            CancellationCheck::token_flag(*token));
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)->formula_result_count, 0u);
    EXPECT_EQ((*first)->materialized_cell_count, 0u);
    EXPECT_EQ((*first)->array_members.len(), 0u);
    EXPECT_TRUE(decimals_of(**first).empty());
    EXPECT_EQ((*first)->calculator_provider.name, "gridmint.calculator");
    EXPECT_EQ((*first)->calculator_provider.version, "0.1.20");
    EXPECT_EQ((*first)->semantic_fingerprint.schema_version, 7);

    token->cancel();
    auto second = assemble_calculation_store({}, {}, {}, *workbook, {},
                                             CancellationCheck::token_flag(*token));
    EXPECT_TRUE(second);
    // A map with an entry is polled, and the poll sees the token.
    CellMap<CalculatedResult> one{{CellKey{1, 1, 1}, CellValue::number(1)}};
    EXPECT_FALSE(assemble_calculation_store(std::move(one), {}, {}, *workbook, {},
                                            CancellationCheck::token_flag(*token)));
}

TEST(CalculationStore, DynamicArrayCellsCarryOriginRangeAndAnchorAndAreListedUnderTheAnchor) {
    auto workbook = default_workbook();
    CellKey a1{1, 1, 1};
    auto cells = spill(a1, 2, 2, 10);
    CellMap<CalculatedResult> results{{a1, CellValue::number(10)}};
    auto store = assemble_calculation_store(std::move(results), std::move(cells), {}, *workbook, {},
                                            CancellationCheck::never())
                     .value();
    EXPECT_EQ(store->materialized_cell_count, 4u);
    for (CellKey key : {CellKey{1, 1, 2}, CellKey{1, 2, 1}, CellKey{1, 2, 2}}) {
        auto cell = calculation_store_cell(*store, key.sheet_id, key.row, key.column);
        ASSERT_TRUE(cell);
        EXPECT_EQ(cell->origin, CellOrigin::DynamicSpill);
        EXPECT_EQ(cell->placement->anchor, a1);
        EXPECT_EQ(cell->placement->range, (CellRect{1, 1, 2, 2}));
    }
    EXPECT_EQ(members_of(*store, a1),
              (std::vector<CellKey>{{1, 1, 1}, {1, 1, 2}, {1, 2, 1}, {1, 2, 2}}));
    EXPECT_FALSE(calculation_store_cell(*store, 1, 3, 1));
    EXPECT_EQ(cell_origin_word(CellOrigin::DynamicSpill), "dynamic_spill");
}

TEST(CalculationStore, ArrayCellsRefuseRectanglesOffTheSheetAndWrongValueCounts) {
    EXPECT_TRUE(
        array_cells({1, 1048575, 1}, 2, 1, {CellValue(), CellValue()}, CellOrigin::LegacyArray));
    EXPECT_FALSE(
        array_cells({1, 1048576, 1}, 2, 1, {CellValue(), CellValue()}, CellOrigin::LegacyArray));
    EXPECT_FALSE(
        array_cells({1, 1, 16384}, 1, 2, {CellValue(), CellValue()}, CellOrigin::LegacyArray));
    EXPECT_FALSE(array_cells({1, 1, 1}, 2, 2, {CellValue()}, CellOrigin::LegacyArray));
}

class IncrementalBuild : public ::testing::Test {
protected:
    SharedWorkbook workbook = default_workbook();
    CellKey a1{1, 1, 1};
    CellKey c1{1, 1, 3};

    // A1 spills 2 x 2 (with decimals on every cell), C1 is a direct formula.
    SharedCalculationStore installed() {
        auto cells = spill(a1, 2, 2, 1);
        cells.emplace(c1, direct(7));
        CellMap<Decimal> decimals;
        for (const auto& [key, cell] : cells) decimals.emplace(key, Decimal{1, 0});
        CellMap<CalculatedResult> results{{a1, CellValue::number(1)}, {c1, CellValue::number(7)}};
        return assemble_calculation_store(std::move(results), std::move(cells), std::move(decimals),
                                          *workbook, {}, CancellationCheck::never())
            .value();
    }

    CalculationStoreUpdate update() {
        CalculationStoreUpdate update;
        update.workbook = workbook;
        return update;
    }
};

TEST_F(IncrementalBuild, AShrunkSpillDropsTheCellsItNoLongerFillsAndTheirDecimals) {
    auto before = installed();
    auto change = update();
    change.replaced_anchors = {a1};
    change.formula_result_updates = {{a1, CellValue::number(5)}};
    change.cell_updates = spill(a1, 1, 2, 5);
    auto after =
        build_calculation_store(*before, std::move(change), CancellationCheck::never()).value();

    EXPECT_EQ(members_of(*after, a1), (std::vector<CellKey>{{1, 1, 1}, {1, 1, 2}}));
    EXPECT_EQ(after->materialized_cell_count, 3u);  // A1, B1, C1
    EXPECT_FALSE(calculation_store_cell(*after, 1, 2, 1));
    EXPECT_FALSE(calculation_store_cell(*after, 1, 2, 2));
    // Decimals of every replaced member go; C1's stays.
    EXPECT_EQ(decimals_of(*after),
              (std::vector<std::pair<u128, Decimal>>{{c1.stored_key(), Decimal{1, 0}}}));
    // The installed store is untouched.
    EXPECT_EQ(before->materialized_cell_count, 5u);
    EXPECT_EQ(members_of(*before, a1).size(), 4u);
    EXPECT_EQ(decimals_of(*before).size(), 5u);
}

TEST_F(IncrementalBuild, UpdatesWinOverRemovalsOfTheSameKey) {
    auto before = installed();
    auto change = update();
    change.replaced_anchors = {a1};
    change.formula_result_updates = {{a1, CellValue::number(9)}};
    change.cell_updates = spill(a1, 2, 2, 9);  // every old member is also updated
    change.decimal_result_updates = {{CellKey{1, 2, 2}, Decimal{12, -1}}};
    auto after =
        build_calculation_store(*before, std::move(change), CancellationCheck::never()).value();
    EXPECT_EQ(members_of(*after, a1).size(), 4u);
    EXPECT_EQ(std::get<CellValue>(calculation_store_cell(*after, 1, 2, 2)->result),
              CellValue::number(12));
    EXPECT_EQ(decimals_of(*after), (std::vector<std::pair<u128, Decimal>>{
                                       {c1.stored_key(), Decimal{1, 0}},
                                       {CellKey{1, 2, 2}.stored_key(), Decimal{12, -1}}}));
}

TEST_F(IncrementalBuild, ARemovedFormulaLeavesNoResultCellOrMemberBehind) {
    auto before = installed();
    auto change = update();
    change.removed_formulas = {a1};
    auto after =
        build_calculation_store(*before, std::move(change), CancellationCheck::never()).value();

    CellMap<CalculatedResult> results{{c1, CellValue::number(7)}};
    CellMap<CalculatedCell> cells{{c1, direct(7)}};
    CellMap<Decimal> decimals{{c1, Decimal{1, 0}}};
    auto full =
        assemble_calculation_store(std::move(results), std::move(cells), std::move(decimals),
                                   *workbook, {}, CancellationCheck::never())
            .value();
    expect_same_results(*after, *full);
    EXPECT_EQ(after->formula_result_count, 1u);
}

TEST_F(IncrementalBuild, CancelledAtEntryEvenWithNothingToDo) {
    auto before = installed();
    auto token = CancellationToken::create();
    token->cancel();
    EXPECT_FALSE(build_calculation_store(*before, update(), CancellationCheck::token_flag(*token)));
    EXPECT_FALSE(
        rebase_calculation_store(*before, *workbook, {}, CancellationCheck::token_flag(*token)));
}

TEST_F(IncrementalBuild, RebaseSharesTheResultsAndRestampsTheOptions) {
    auto before = installed();
    CalculationOptions options;
    options.today_serial = 45000;
    auto rebased =
        rebase_calculation_store(*before, *workbook, options, CancellationCheck::never()).value();
    EXPECT_EQ(&rebased->cells.root(), &before->cells.root());
    EXPECT_EQ(&rebased->array_members.root(), &before->array_members.root());
    EXPECT_EQ(rebased->calculation_options, options);
}

// Every occupied cell's record as a full build writes it: key, flags, kind and the number's
// bits, in key order. Two stores that read back alike may still keep a decimal differently.
std::vector<std::tuple<u128, std::uint8_t, tiles::ResultKind, std::uint64_t>> records_of(
    const CalculationStore& store) {
    std::vector<std::tuple<u128, std::uint8_t, tiles::ResultKind, std::uint64_t>> out;
    persistent_store::RadixIter<tiles::ResultTile> walk(store.cells);
    while (auto item = walk.next())
        for (unsigned bit = 0; bit < 64; ++bit)
            if (auto cell = item->value.at(bit)) {
                const std::uint64_t bits = cell->kind() == tiles::ResultKind::Number
                                               ? std::bit_cast<std::uint64_t>(cell->number())
                                               : 0;
                out.emplace_back(tiles::tile_cell(item->key, bit).stored_key(), cell->flags(),
                                 cell->kind(), bits);
            }
    return out;
}

// Direct formula cells showing their own number, given through add_direct_number, make the
// store the general add makes of the same results, record for record: a number alone, with
// its shortest decimal (kept as a flag) or another decimal (listed), beside texts and
// errors in the same tile, and across tile, band and sheet edges. The comparison tells a
// wrong number, a missing cell and a moved cell apart.
TEST(CalculationStoreBuilder, DirectNumbersMakeTheRecordsOfTheGeneralAdd) {
    struct Entry {
        CellKey key;
        CalculatedResult result;  // a number goes through add_direct_number in the direct build
        std::optional<Decimal> decimal;
    };
    const std::vector<Entry> entries = {
        {{1, 1, 1}, CellValue::number(1.5), std::nullopt},
        {{1, 1, 2}, CellValue::number(0.1), Decimal{1, -1}},                     // shortest
        {{1, 1, 3}, CellValue::number(0.1), Decimal{1000000000000000001, -19}},  // listed
        {{1, 1, 4}, CellValue::text("t"), std::nullopt},
        {{1, 2, 1}, CellValue::number(0.0), Decimal{0, 0}},
        {{1, 2, 8}, CellValue::number(-2.25e300), std::nullopt},
        {{1, 2, 9}, CellValue::number(7.0), Decimal{7, 0}},  // the next tile of the band
        {{1, 3, 2}, CellValue::error(ErrorValue::Div0), std::nullopt},
        {{1, 3, 3}, CellValue::number(5e-324), std::nullopt},
        {{1, 9, 1}, CellValue::number(3.0), Decimal{30, -1}},  // the next band
        {{1, 9, 2}, UnavailableResult::create(UnavailableReason::CircularReference), std::nullopt},
        {{2, 1, 1}, CellValue::number(4.0), std::nullopt},  // the next sheet
    };
    auto build = [&](const std::vector<Entry>& given, bool direct_numbers) {
        CalculationStoreBuilder builder;
        for (const Entry& entry : given) {
            const Decimal* decimal = entry.decimal ? &*entry.decimal : nullptr;
            const auto* value = std::get_if<CellValue>(&entry.result);
            if (direct_numbers && value != nullptr && value->kind() == CellValue::Kind::Number) {
                builder.add_direct_number(entry.key, value->as_number(), decimal);
            } else {
                const CalculatedCell shown = CalculatedCell::direct(entry.result);
                builder.add(entry.key, &shown.result, &shown, decimal);
            }
        }
        return std::move(builder)
            .finish(*default_workbook(), {}, CancellationCheck::never())
            .value();
    };
    const SharedCalculationStore direct = build(entries, true);
    const SharedCalculationStore general = build(entries, false);
    expect_same_results(*direct, *general);
    EXPECT_EQ(records_of(*direct), records_of(*general));
    EXPECT_EQ(direct->formula_result_count, entries.size());
    EXPECT_EQ(direct->materialized_cell_count, entries.size());

    // Planted faults, each of which the comparison must see.
    std::vector<std::vector<Entry>> faulty(3, entries);
    faulty[0][5].result = CellValue::number(std::nextafter(-2.25e300, 0.0));  // a wrong number
    faulty[1].erase(faulty[1].begin() + 6);                                   // a missing cell
    faulty[2][8].key.column = 4;                                              // a moved cell
    for (const auto& fault : faulty)
        EXPECT_NE(records_of(*build(fault, true)), records_of(*general));
}

// A full build keeps one object per distinct text its cells show, however many cells give
// it and wherever they lie (one tile, the next tile, the next band, another sheet): each cell
// reads back its own characters, and only cells of equal characters share.
TEST(CalculationStoreBuilder, CellsShowingEqualTextsShareOneObject) {
    const std::vector<std::pair<CellKey, std::string>> cells = {
        {{1, 1, 1}, "large"}, {{1, 1, 2}, "small"},  {{1, 2, 1}, "large"}, {{1, 1, 9}, "large"},
        {{1, 9, 1}, "Large"}, {{1, 10, 1}, "large"}, {{2, 1, 1}, "small"}, {{2, 1, 2}, ""},
        {{2, 1, 3}, ""},      {{2, 2, 1}, "large "},
    };
    CalculationStoreBuilder builder;
    for (const auto& [key, text] : cells) {
        const CalculatedCell shown = CalculatedCell::direct(CellValue::text(text));
        builder.add(key, &shown.result, &shown, nullptr);
    }
    const SharedCalculationStore store =
        std::move(builder).finish(*default_workbook(), {}, CancellationCheck::never()).value();
    std::map<std::string, const std::string*> object_of;
    for (const auto& [key, text] : cells) {
        auto view = calculation_store_find(*store, key);
        ASSERT_TRUE(view);
        ASSERT_EQ(view->kind(), tiles::ResultKind::Text);
        EXPECT_EQ(view->text(), text) << key.row << "," << key.column;
        auto [first, fresh] = object_of.emplace(text, &view->text());
        EXPECT_EQ(first->second, &view->text()) << text;
    }
    std::set<const std::string*> objects;
    for (const auto& [text, object] : object_of) objects.insert(object);
    EXPECT_EQ(objects.size(), object_of.size());  // distinct texts stay apart
}

// A tile whose every cell lies in an array of its own names 64 placements, the most one
// tile holds; each cell reads back its own, with its value, and a copy of the tile too.
TEST(CalculationStoreBuilder, EveryCellOfATileKeepsItsOwnArrayPlacement) {
    auto placement_of = [](unsigned bit) {
        const std::uint32_t row = bit / 8 + 1;
        const std::uint32_t column = bit % 8 + 1;
        return ArrayPlacement{CellRect{row, column, row + bit, column + 1},
                              CellKey{1, row, column}};
    };
    tiles::TileWriter writer;
    for (unsigned bit = 0; bit < 64; ++bit) {
        const CalculatedCell cell{CellValue::number(bit + 0.5), CellOrigin::DynamicSpill,
                                  placement_of(bit)};
        writer.add(bit, {nullptr, &cell, nullptr});
    }
    const tiles::ResultTile tile = writer.finish();
    tiles::TileWriter copier;
    tile.each([&](const tiles::CellView& cell) { copier.copy(cell); });
    const tiles::ResultTile copy = copier.finish();
    for (const tiles::ResultTile* read : {&tile, &copy}) {
        ASSERT_EQ(read->size(), 64u);
        for (unsigned bit = 0; bit < 64; ++bit) {
            const tiles::CellView cell = read->occupied(bit);
            ASSERT_NE(cell.placement(), nullptr) << bit;
            EXPECT_EQ(*cell.placement(), placement_of(bit)) << bit;
            EXPECT_EQ(cell.number(), bit + 0.5) << bit;
        }
    }
}

TEST(CalculationMatchesWorkbook, RevisionFingerprintAndPackageDigestMustAgree) {
    Digest package{};
    package[0] = 0xab;
    auto plain = workbook_with(std::nullopt, 4);
    auto read = workbook_with(package, 4);
    auto edited = workbook_with(std::nullopt, 5);
    auto store_for = [](const WorkbookModel& workbook) {
        return assemble_calculation_store({}, {}, {}, workbook, {}, CancellationCheck::never())
            .value();
    };
    auto plain_store = store_for(*plain);
    EXPECT_TRUE(calculation_matches_workbook(*plain_store, *plain));
    // Same revision and fingerprint, but only one side has a package digest.
    EXPECT_FALSE(calculation_matches_workbook(*plain_store, *read));
    EXPECT_FALSE(calculation_matches_workbook(*store_for(*read), *plain));
    EXPECT_TRUE(calculation_matches_workbook(*store_for(*read), *read));
    // A semantic edit moves the revision.
    EXPECT_FALSE(calculation_matches_workbook(*plain_store, *edited));
    auto rebased =
        rebase_calculation_store(*plain_store, *edited, {}, CancellationCheck::never()).value();
    EXPECT_TRUE(calculation_matches_workbook(*rebased, *edited));

    CalculationStore old_schema = *plain_store;
    old_schema.semantic_fingerprint.schema_version = 6;
    EXPECT_FALSE(calculation_matches_workbook(old_schema, *plain));
}

// Patching a store edit by edit gives exactly the store that a full build of the final
// state gives. Each formula owns a block of rows, so arrays never overlap; an edit
// rewrites, resizes, adds or removes formulas.
// Random rounds of edits patched into a store, each compared with a full build of the
// formulas it leaves and with the changes a delta would report. With `arrays` off, every
// edit writes one direct formula, the common incremental patch; with `removals` on, some
// edits remove formulas. Every other round that allows it gives the formulas' results
// through the cell list alone, as a pass of direct formulas does, and every fourth gives
// the numbers among them as direct numbers.
void patch_random_edits(bool arrays, bool removals, std::uint32_t seed) {
    struct Formula {
        std::uint32_t rows = 1, columns = 1;  // 1 x 1 is a direct formula
        double value = 0;
        bool decimal = false;
    };
    auto workbook = default_workbook();
    std::mt19937 random(seed);
    auto anchor_of = [](std::uint32_t slot) {
        return CellKey{1 + slot % 3, 1 + (slot / 3) * 4, 1 + (slot % 5)};
    };
    auto cells_of = [&](CellKey anchor, const Formula& f) {
        // Some direct formulas show a text, which a tile keeps beside its slots.
        if (f.rows == 1 && f.columns == 1 && static_cast<int>(f.value) % 7 == 3)
            return CellMap<CalculatedCell>{
                {anchor, CalculatedCell::direct(CellValue::text("t" + std::to_string(f.value)))}};
        if (f.rows == 1 && f.columns == 1)
            return CellMap<CalculatedCell>{{anchor, direct(f.value)}};
        return spill(anchor, f.rows, f.columns, f.value);
    };
    auto full_build = [&](const std::map<std::uint32_t, Formula>& formulas) {
        CellMap<CalculatedResult> results;
        CellMap<CalculatedCell> cells;
        CellMap<Decimal> decimals;
        for (const auto& [slot, f] : formulas) {
            CellKey anchor = anchor_of(slot);
            results.emplace(anchor, CellValue::number(f.value));
            for (auto& [key, cell] : cells_of(anchor, f)) {
                if (f.decimal)
                    decimals.emplace(key, Decimal{static_cast<std::int64_t>(key.row), 0});
                cells.emplace(key, std::move(cell));
            }
        }
        return assemble_calculation_store(std::move(results), std::move(cells), std::move(decimals),
                                          *workbook, {}, CancellationCheck::never())
            .value();
    };

    std::map<std::uint32_t, Formula> formulas;
    for (std::uint32_t slot = 0; slot < 400; slot += 2)
        formulas[slot] = Formula{1, 1, double(slot), slot % 4 == 0};
    SharedCalculationStore store = full_build(formulas);

    int shared_rounds = 0;
    int number_rounds = 0;
    for (int round = 0; round < 60; ++round) {
        CalculationStoreUpdate change;
        change.workbook = workbook;
        int edits = 1 + static_cast<int>(random() % 40);
        for (int e = 0; e < edits; ++e) {
            std::uint32_t slot = random() % 420;
            CellKey anchor = anchor_of(slot);
            // A slot edited twice in one round keeps only its last edit.
            std::erase_if(change.cell_updates, [&](const auto& entry) {
                if (entry.second.anchor_of(entry.first) != anchor) return false;
                change.decimal_result_updates.erase(entry.first);
                return true;
            });
            change.formula_result_updates.erase(anchor);
            if (removals && random() % 4 == 0) {
                if (formulas.erase(slot)) change.removed_formulas.insert(anchor);
                continue;
            }
            Formula f{1 + static_cast<std::uint32_t>(random() % 4),
                      1 + static_cast<std::uint32_t>(random() % 3), double(random() % 1000),
                      random() % 2 == 0};
            if (!arrays) f.rows = f.columns = 1;
            // Some edits write what the formula showed already: no change to report.
            if (random() % 3 == 0 && formulas.contains(slot)) f = formulas[slot];
            formulas[slot] = f;
            change.removed_formulas.erase(anchor);
            change.replaced_anchors.insert(anchor);
            change.formula_result_updates[anchor] = CellValue::number(f.value);
            for (auto& [key, cell] : cells_of(anchor, f)) {
                if (f.decimal)
                    change.decimal_result_updates[key] =
                        Decimal{static_cast<std::int64_t>(key.row), 0};
                else
                    change.decimal_result_updates.erase(key);
                change.cell_updates[key] = std::move(cell);
            }
        }
        // The cells a delta compares: the new cells and the members of the dropped anchors.
        std::set<CellKey> compared;
        for (const auto& [key, cell] : change.cell_updates) compared.insert(key);
        for (const auto* anchors : {&change.replaced_anchors, &change.removed_formulas})
            for (const CellKey& anchor : *anchors)
                for (const CellKey& member : members_of(*store, anchor)) compared.insert(member);
        StorePatch patch = patch_of(std::move(change));
        DirectNumbers numbers;
        if (round % 2 == 1)
            if (auto shared = with_own_results_in_cells(patch)) {
                patch = std::move(*shared);
                ++shared_rounds;
                if (round % 4 == 3)
                    if (auto split = with_direct_numbers(patch)) {
                        std::tie(patch, numbers) = std::move(*split);
                        ++number_rounds;
                    }
            }
        auto patched = patch_calculation_store(*store, std::move(patch), std::move(numbers),
                                               CancellationCheck::never())
                           .value();
        std::vector<std::pair<CellKey, CalculatedCell>> changed;
        CellKeyList removed;
        for (const CellKey& key : compared) {
            auto before = calculation_store_cell(*store, key.sheet_id, key.row, key.column);
            auto after = calculation_store_cell(*patched.store, key.sheet_id, key.row, key.column);
            if (after && (!before || !(*after == *before)))
                changed.emplace_back(key, *after);
            else if (!after && before)
                removed.push_back(key);
        }
        EXPECT_EQ(shown_cells(patched.changes.changed_tiles), changed);
        EXPECT_EQ(patched.changes.changed_count, changed.size());
        EXPECT_EQ(patched.changes.removed, removed);
        store = patched.store;
        auto expected = full_build(formulas);
        expect_same_results(*store, *expected);
        if (::testing::Test::HasFailure()) FAIL() << "round " << round;
    }
    if (!arrays) {
        EXPECT_GT(shared_rounds, 0);
        EXPECT_GT(number_rounds, 0);
    }
}

// One direct formula patched from each kind of record to each other kind, in a tile whose
// other cells hold a text, a listed and a shortest decimal, an error, a logical and (in
// half the rounds) a spill: the patched store equals a full build of the final state, and
// the changes name the cell exactly when what it shows differs by ==. Most pairs rewrite
// the cell in its slot; texts, causes and listed decimals need the tile written anew.
TEST(CalculationStoreDifferential, OneDirectFormulaPatchedAmongNeighboursOfEveryKind) {
    struct Record {
        CalculatedResult result;
        std::optional<Decimal> decimal;
    };
    const std::vector<std::pair<std::string, Record>> records = {
        {"one", {CellValue::number(1), std::nullopt}},
        {"two", {CellValue::number(2), std::nullopt}},
        {"zero", {CellValue::number(0.0), std::nullopt}},
        {"minus zero", {CellValue::number(-0.0), std::nullopt}},
        {"shortest decimal", {CellValue::number(0.5), Decimal{5, -1}}},
        {"listed decimal", {CellValue::number(0.1 + 0.2), Decimal{3, -1}}},
        {"text", {CellValue::text("t"), std::nullopt}},
        {"true", {CellValue::logical(true), std::nullopt}},
        {"false", {CellValue::logical(false), std::nullopt}},
        {"error", {CellValue::error(ErrorValue::Div0), std::nullopt}},
        {"other error", {CellValue::error(ErrorValue::NA), std::nullopt}},
        {"blank", {CellValue::blank(), std::nullopt}},
        {"unavailable",
         {UnavailableResult::create(UnavailableReason::CircularReference), std::nullopt}},
    };
    auto workbook = default_workbook();
    const CellKey patched{1, 2, 3};
    const CellKey spill_anchor{1, 3, 1};
    auto full_build = [&](const Record& record, bool with_spill) {
        CellMap<CalculatedResult> results;
        results.emplace(CellKey{1, 1, 1}, CellValue::text("x"));
        results.emplace(CellKey{1, 1, 2}, CellValue::number(0.1 + 0.2));
        results.emplace(CellKey{1, 2, 1}, CellValue::number(0.25));
        results.emplace(CellKey{1, 2, 4}, CellValue::error(ErrorValue::NA));
        results.emplace(CellKey{1, 2, 5}, CellValue::logical(false));
        results.emplace(patched, record.result);
        CellMap<CalculatedCell> cells;
        for (const auto& [key, result] : results)
            cells.emplace(key, CalculatedCell::direct(result));
        CellMap<Decimal> decimals;
        decimals.emplace(CellKey{1, 1, 2}, Decimal{3, -1});
        decimals.emplace(CellKey{1, 2, 1}, Decimal{25, -2});
        if (record.decimal) decimals.emplace(patched, *record.decimal);
        if (with_spill) {
            results.emplace(spill_anchor, CellValue::number(4));
            cells.merge(spill(spill_anchor, 2, 1, 4));
        }
        return assemble_calculation_store(std::move(results), std::move(cells), std::move(decimals),
                                          *workbook, {}, CancellationCheck::never())
            .value();
    };
    for (const bool with_spill : {false, true})
        for (const bool own_in_cells : {false, true})
            for (const auto& [before_name, before] : records)
                for (const auto& [after_name, after] : records) {
                    SCOPED_TRACE(before_name + " -> " + after_name + (with_spill ? ", spill" : "") +
                                 (own_in_cells ? ", own results in cells" : ""));
                    const SharedCalculationStore store = full_build(before, with_spill);
                    StorePatch patch;
                    patch.workbook = workbook;
                    patch.replaced_anchors = {patched};
                    patch.cells = {{patched, CalculatedCell::direct(after.result)}};
                    if (own_in_cells)
                        patch.cells_are_own_results = true;
                    else
                        patch.formula_results = {{patched, after.result}};
                    if (after.decimal) patch.decimals = {{patched, *after.decimal}};
                    auto out = patch_calculation_store(*store, std::move(patch),
                                                       CancellationCheck::never())
                                   .value();
                    expect_same_results(*out.store, *full_build(after, with_spill));
                    std::vector<std::pair<CellKey, CalculatedCell>> changed;
                    if (!(CalculatedCell::direct(after.result) ==
                          CalculatedCell::direct(before.result)))
                        changed.emplace_back(patched, CalculatedCell::direct(after.result));
                    EXPECT_EQ(shown_cells(out.changes.changed_tiles), changed);
                    EXPECT_EQ(out.changes.changed_count, changed.size());
                    EXPECT_TRUE(out.changes.removed.empty());
                    // The formula result keeps its bits (-0 stays -0).
                    EXPECT_EQ(calculation_store_formula_result(*out.store, patched), after.result);
                    if (const auto* number = std::get_if<CellValue>(&after.result);
                        number != nullptr && number->kind() == CellValue::Kind::Number) {
                        EXPECT_EQ(
                            std::signbit(std::get<CellValue>(
                                             *calculation_store_formula_result(*out.store, patched))
                                             .as_number()),
                            std::signbit(number->as_number()));
                    }
                }
}

TEST(CalculationStoreDifferential, PatchedStoresEqualFullBuildsOverRandomEdits) {
    patch_random_edits(true, true, 20261215);
}

// Decimals that come and go and texts among them, with no array and no removal in any
// round.
TEST(CalculationStoreDifferential, PatchedStoresEqualFullBuildsOverRandomDirectFormulaEdits) {
    patch_random_edits(false, false, 20261216);
}

// Direct formulas with removals among the edits: the general merge, also for patches that
// give the results through the cell list.
TEST(CalculationStoreDifferential,
     PatchedStoresEqualFullBuildsOverRandomDirectFormulaEditsAndRemovals) {
    patch_random_edits(false, true, 20261217);
}

}  // namespace
