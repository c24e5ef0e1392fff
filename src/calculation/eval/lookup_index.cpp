#include "calculation/eval/lookup_index.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/propagate.hpp"
#include "base/unicode.hpp"
#include "calculation/criteria.hpp"
#include "calculation/eval/cell_values.hpp"
#include "calculation/eval/lookup_index_results.hpp"
#include "workbook/sheet.hpp"

namespace gridmint::calculation::eval {

namespace {

using Kind = CalculationErrorKind;

constexpr std::uint32_t no_entry = UINT32_MAX;
// Lines recorded by the cache; lines met later are scanned.
constexpr std::size_t max_lines = std::size_t{1} << 18;

// How a build read the formula cells of its line. The cache allows a build to read this
// run's results and takes what it found.
struct ResultReads {
    bool allowed = false;
    bool formulas = false;           // it read a formula cell
    bool results = false;            // it read a result of this run
    std::optional<CellKey> awaited;  // the formula cell without a result that stopped it
};

// The context's (its cache state's), defined with the cache.
ResultReads& result_reads_of(const EvaluationContext& context);
// The heap all indexes of one calculation may hold, per cell of max_array_cells: room for
// a line of max_array_cells short texts.
constexpr std::uint64_t bytes_per_array_cell = 512;
// The positions the step tree may list, per position of the line: a text is listed at
// every node of its path, a few for the keys of real tables.
constexpr std::uint32_t listed_per_position = 8;

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

// The lower-cased scalars of a text, as the comparisons and the pattern loop see it, in
// a buffer of the thread that a later call overwrites.
const std::u32string& lowered(std::string_view text) {
    thread_local std::u32string scalars;
    scalars.clear();
    base::unicode::append_lower_scalars(scalars, text);
    return scalars;
}

// The criterion groups past the entries: blank cells, then error cells by kind.
constexpr std::uint32_t special_groups = 1 + calculation_error_kind_count;
constexpr std::uint32_t blank_group = no_entry - special_groups;
std::uint32_t error_group(Kind kind) {
    return blank_group + 1 + static_cast<std::uint32_t>(kind);
}

// -0 and 0 are one value for both equalities.
double number_key(double value) {
    return value == 0.0 ? 0.0 : value;
}

std::uint64_t number_hash(double value) {
    return mix(std::bit_cast<std::uint64_t>(value) ^ 0x9E3779B97F4A7C15ull);
}
std::uint64_t text_hash(std::u32string_view scalars) {
    return mix(std::hash<std::u32string_view>{}(scalars) + 1);
}
std::uint64_t logical_hash(bool value) {
    return mix(value ? 0x51ull : 0x50ull);
}

bool has_wildcard_character(std::string_view text) {
    return text.find_first_of("*?~") != std::string_view::npos;
}

// Whether a compiled pattern holds a "*" or a "?".
bool has_pattern_markers(const criteria::TextPattern& pattern) {
    return pattern.find_first_of(std::u32string{criteria::kAnyChar, criteria::kAnyRun}) !=
           std::u32string::npos;
}

runtime::CellRange range_of(const LookupLine& line) {
    const std::uint32_t last = line.start + line.count - 1;
    if (line.vertical) return {line.start, line.fixed, last, line.fixed};
    return {line.fixed, line.start, line.fixed, last};
}

bool intersects(const runtime::CellRange& a, const workbook::CellRange& b) {
    return a.start_row <= b.end().row() && b.start().row() <= a.end_row &&
           a.start_column <= b.end().column() && b.start().column() <= a.end_column;
}

// Whether a spill range known to the run covers a cell of the line: its cells read the
// anchor's values once the anchor has spilled.
bool spill_covers(const EvaluationContext& context, const LookupLine& line) {
    if (context.spill_ranges.empty()) return false;
    const CellKey no_anchor{UINT64_MAX, 0, 0};
    return context.spill_index
        .first_intersecting(context.spill_ranges, line.sheet, range_of(line), no_anchor)
        .has_value();
}

// Whether an array formula of the sheet (a legacy array, or a dynamic array with its
// recorded range) spans a cell of the line: its anchor writes those cells when it is
// calculated, which the run may do after a lookup has read them.
bool array_formula_covers(const workbook::Sheet& sheet, const LookupLine& line) {
    const runtime::CellRange range = range_of(line);
    for (const auto& [anchor, array_range] : sheet.array_formula_ranges())
        if (intersects(range, array_range)) return true;
    return false;
}

}  // namespace

void PositionSpan::add(std::uint32_t position) {
    if (first == no_position) first = position;
    last = position;
}

void PositionSpan::merge(const PositionSpan& other) {
    if (other.empty()) return;
    if (empty()) {
        *this = other;
        return;
    }
    first = std::min(first, other.first);
    last = std::max(last, other.last);
}

// ---------------------------------------------------------------------------------------
// The pattern step tree

// The line's non-empty texts (lower-cased) in a radix tree whose nodes count the texts
// that pass through them and that end at them. MATCH's pattern loop, for a pattern P
// without wildcards against a text T, takes min(lcp(P, T) + 1, |T|) steps (lcp: the
// length of the common prefix in scalars): one per matched scalar, one more for the
// mismatch unless T ran out first. Summed over texts, that is the sum of the common
// prefixes (the counts of passing texts along P's path) plus the number of texts minus
// those that are prefixes of P, P itself included (ending counts along the path).
// The tree is made from the distinct texts in sorted order; counting the texts into it in
// position order then gives these sums over the texts before each one. For sums over the
// texts before any position, the nodes also list the positions of their texts (made when
// first asked for).
class PatternStepTree {
public:
    struct Sums {
        std::uint64_t common = 0;    // the sum of the common prefixes with the texts
        std::uint64_t prefixes = 0;  // the texts that are prefixes of it, itself included
        std::uint64_t texts = 0;     // the texts summed over
    };

    // Scalars [offset, offset + length) of the buffer.
    struct Text {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
    };

    // The tree of the distinct texts `texts`, sorted; `end_at[i]` receives the node where
    // texts[i] ends. The counts are left at zero for `count` to fill.
    PatternStepTree(const std::u32string& scalars, std::span<const Text> texts,
                    std::span<std::uint32_t> end_at)
        : scalars_(scalars) {
        nodes_.reserve(2 * texts.size() + 1);
        nodes_.push_back({});
        // The path of the previous text, root first, with the depth each node ends at. A
        // text shares lcp scalars with the previous one; the path is cut back to that depth
        // (a node splits a label the cut falls inside) and the text's leaf hangs below.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> path{{0, 0}};  // (node, depth)
        std::u32string_view previous;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            const std::u32string_view text(scalars_.data() + texts[i].offset, texts[i].length);
            const auto shared = static_cast<std::uint32_t>(
                std::mismatch(text.begin(), text.end(), previous.begin(), previous.end()).first -
                text.begin());
            std::uint32_t cut = 0;  // the last node left off the path
            bool cut_any = false;
            while (path.back().second > shared) {
                cut = path.back().first;
                cut_any = true;
                path.pop_back();
            }
            if (cut_any && path.back().second < shared) {
                const std::uint32_t above = path.back().second;
                Node& lower = nodes_[cut];
                const Node middle{lower.label, shared - above, path.back().first, 0, 0};
                lower.label += shared - above;
                lower.length -= shared - above;
                lower.parent = static_cast<std::uint32_t>(nodes_.size());
                nodes_.push_back(middle);
                path.emplace_back(static_cast<std::uint32_t>(nodes_.size() - 1), shared);
            }
            // Distinct and sorted: no text is a prefix of an earlier one, so each gets a leaf.
            nodes_.push_back(
                {texts[i].offset + shared, texts[i].length - shared, path.back().first, 0, 0});
            end_at[i] = static_cast<std::uint32_t>(nodes_.size() - 1);
            path.emplace_back(end_at[i], texts[i].length);
            previous = text;
        }
        // Children by parent; node numbers order the children of a node by their first
        // scalar (a split node takes the place of the last child of its parent).
        children_begin_.assign(nodes_.size() + 1, 0);
        for (std::size_t n = 1; n < nodes_.size(); ++n) ++children_begin_[nodes_[n].parent + 1];
        for (std::size_t n = 0; n < nodes_.size(); ++n)
            children_begin_[n + 1] += children_begin_[n];
        children_.resize(nodes_.size() - 1);
        std::vector<std::uint32_t> fill(children_begin_.begin(), children_begin_.end() - 1);
        for (std::size_t n = 1; n < nodes_.size(); ++n)
            children_[fill[nodes_[n].parent]++] = static_cast<std::uint32_t>(n);
        nodes_.shrink_to_fit();  // room was made for a split node per text
    }

    // The steps of the pattern loop that `sums` describe.
    static std::uint64_t steps(const Sums& sums) {
        return sums.common + sums.texts - sums.prefixes;
    }

    // The sums of the texts counted so far against the text that ends at `node`, then that
    // text counted.
    Sums count(std::uint32_t node) {
        Sums sums{0, 0, counted_++};
        for (std::uint32_t n = node; n != 0; n = nodes_[n].parent) {
            Node& on_path = nodes_[n];
            sums.common += std::uint64_t{on_path.passing} * on_path.length;
            sums.prefixes += on_path.ending;
            ++on_path.passing;
        }
        ++nodes_[node].ending;
        return sums;
    }

    // The nodes along the path of `text` with the scalars it shares with each.
    std::vector<PatternPathStep> path(std::u32string_view text) const {
        std::vector<PatternPathStep> steps;
        std::uint32_t node = 0;
        std::size_t depth = 0;
        while (depth < text.size()) {
            const std::uint32_t child = child_of(node, text[depth]);
            if (child == 0) break;
            node = child;
            const std::uint32_t common = common_length(nodes_[node], text.substr(depth));
            steps.push_back({node, common, common == nodes_[node].length});
            if (common < nodes_[node].length) break;
            depth += common;
        }
        return steps;
    }

    // The same for the text that ends at `node`: the nodes from the root to it, whole.
    std::vector<PatternPathStep> path_to(std::uint32_t node) const {
        std::vector<PatternPathStep> steps;
        for (; node != 0; node = nodes_[node].parent)
            steps.push_back({node, nodes_[node].length, true});
        std::reverse(steps.begin(), steps.end());
        return steps;
    }

    // The sums of every counted text against the text of `path`.
    Sums measure(const std::vector<PatternPathStep>& path) const {
        Sums sums{0, 0, counted_};
        for (const PatternPathStep& step : path) {
            sums.common += std::uint64_t{nodes_[step.node].passing} * step.common;
            if (step.whole) sums.prefixes += nodes_[step.node].ending;
        }
        return sums;
    }

    // Lists the positions of the texts at every node; `text_end_at(i)` is the node where
    // the i-th text (in position order) ends, `positions[i]` its position. False, listing
    // nothing, when the lists would hold more than `max_entries` positions or `check`
    // stopped the listing.
    template <class EndAt>
    bool list_positions(const std::vector<std::uint32_t>& positions, EndAt text_end_at,
                        std::uint64_t max_entries, CancellationCheck check) {
        std::uint64_t entries = 0;
        for (const Node& node : nodes_) entries += node.passing;
        if (entries > max_entries) return false;
        std::vector<std::uint32_t> passing_begin(nodes_.size() + 1, 0);
        std::vector<std::uint32_t> ending_begin(nodes_.size() + 1, 0);
        for (std::size_t n = 0; n < nodes_.size(); ++n) {
            passing_begin[n + 1] = passing_begin[n] + static_cast<std::uint32_t>(nodes_[n].passing);
            ending_begin[n + 1] = ending_begin[n] + static_cast<std::uint32_t>(nodes_[n].ending);
        }
        std::vector<std::uint32_t> passing_positions(passing_begin.back());
        std::vector<std::uint32_t> ending_positions(ending_begin.back());
        std::vector<std::uint32_t> passing_fill(passing_begin.begin(), passing_begin.end() - 1);
        std::vector<std::uint32_t> ending_fill(ending_begin.begin(), ending_begin.end() - 1);
        for (std::size_t i = 0; i < positions.size(); ++i) {
            if ((i & 255) == 255 && check()) return false;
            std::uint32_t node = text_end_at(i);
            ending_positions[ending_fill[node]++] = positions[i];
            for (; node != 0; node = nodes_[node].parent)
                passing_positions[passing_fill[node]++] = positions[i];
        }
        passing_begin_ = std::move(passing_begin);
        ending_begin_ = std::move(ending_begin);
        passing_positions_ = std::move(passing_positions);
        ending_positions_ = std::move(ending_positions);
        text_positions_ = positions;
        return true;
    }
    bool positions_listed() const { return !passing_begin_.empty(); }

    // The sums against the text of `path` of the texts at positions below `end`
    // (positions listed).
    Sums measure_before(const std::vector<PatternPathStep>& path, std::uint32_t end) const {
        auto below = [&](const std::vector<std::uint32_t>& list, std::uint32_t begin,
                         std::uint32_t stop) {
            return static_cast<std::uint64_t>(
                std::lower_bound(list.begin() + begin, list.begin() + stop, end) -
                (list.begin() + begin));
        };
        Sums sums{0, 0,
                  below(text_positions_, 0, static_cast<std::uint32_t>(text_positions_.size()))};
        for (const PatternPathStep& step : path) {
            const std::uint32_t n = step.node;
            sums.common +=
                below(passing_positions_, passing_begin_[n], passing_begin_[n + 1]) * step.common;
            if (step.whole && nodes_[n].ending != 0)
                sums.prefixes += below(ending_positions_, ending_begin_[n], ending_begin_[n + 1]);
        }
        return sums;
    }

    // The most heap a tree of `texts` distinct texts holds (a leaf and a split node each),
    // with lists of at most `listed` positions.
    static std::uint64_t bound_bytes(std::uint64_t texts, std::uint64_t listed) {
        return (2 * texts + 1) *
                   (sizeof(Node) + sizeof(std::pair<std::uint64_t, std::uint32_t>) + 40) +
               listed * sizeof(std::uint32_t);
    }

private:
    struct Node {
        std::uint32_t label = 0;  // the scalars of the edge into the node, in the buffer
        std::uint32_t length = 0;
        std::uint32_t parent = 0;
        // Counts of positions, which fit 32 bits.
        std::uint32_t passing = 0;  // the texts whose prefixes include the node's
        std::uint32_t ending = 0;   // the texts that end at the node
    };

    std::uint32_t common_length(const Node& node, std::u32string_view text) const {
        const std::size_t limit = std::min<std::size_t>(node.length, text.size());
        std::size_t i = 0;
        while (i < limit && scalars_[node.label + i] == text[i]) ++i;
        return static_cast<std::uint32_t>(i);
    }

    // The child whose label starts with `first`; 0 (the root, nobody's child) when none.
    std::uint32_t child_of(std::uint32_t node, char32_t first) const {
        const auto begin = children_.begin() + children_begin_[node];
        const auto end = children_.begin() + children_begin_[node + 1];
        const auto child = std::lower_bound(
            begin, end, first,
            [&](std::uint32_t c, char32_t scalar) { return scalars_[nodes_[c].label] < scalar; });
        return child != end && scalars_[nodes_[*child].label] == first ? *child : 0;
    }

    const std::u32string& scalars_;
    std::vector<Node> nodes_;
    // The children of node n: children_[children_begin_[n], children_begin_[n + 1]).
    std::vector<std::uint32_t> children_begin_;
    std::vector<std::uint32_t> children_;
    std::uint64_t counted_ = 0;
    // Listed positions: node n's passing texts at passing_positions_[passing_begin_[n],
    // passing_begin_[n + 1]), ascending; likewise its ending texts; every text's position.
    std::vector<std::uint32_t> passing_begin_;
    std::vector<std::uint32_t> ending_begin_;
    std::vector<std::uint32_t> passing_positions_;
    std::vector<std::uint32_t> ending_positions_;
    std::vector<std::uint32_t> text_positions_;
};

// ---------------------------------------------------------------------------------------
// The line index

enum class EntryKind : std::uint8_t { Number, Text, Logical };

// One value class of the line: a number, a lower-cased text or a logical.
struct LineIndex::Entry {
    EntryKind kind = EntryKind::Number;
    bool logical = false;
    std::uint32_t text_length = 0;  // Text: its lower-cased scalars
    // Number: the number's bits; Text: where its lower-cased scalars begin in folded_texts_.
    std::uint64_t payload = 0;
    PositionSpan equal;  // the cells of this value and kind

    double number() const { return std::bit_cast<double>(payload); }
    void set_number(double value) { payload = std::bit_cast<std::uint64_t>(value); }
    std::uint32_t text_offset() const { return static_cast<std::uint32_t>(payload); }
};

struct LineIndex::SortedViews {
    std::vector<std::uint32_t> numbers;  // the number entries by value
    std::vector<std::uint32_t> texts;    // the non-empty text entries by lower-cased scalars
};

// The cells of the criteria other than "=" without wildcards, from the criterion's value
// classes: each class (a number, a lower-cased text, a logical, blank, an error kind)
// matches as a whole, so a criterion is tested once per class, not once per cell.
struct CriterionClasses {
    static std::optional<CriterionCells> cells(LineIndex& index,
                                               const criteria::Criterion& criterion);
};

LineIndex::LineIndex() = default;
LineIndex::~LineIndex() = default;

// A slot holds the entry number + 1 in its low half and the top half of the entry's hash
// above it, so that a probe passes other values without reading their entries.
namespace {
constexpr std::uint64_t slot_entry_bits = 0xffffffffull;
std::uint64_t slot_tag(std::uint64_t hash) {
    return hash & ~slot_entry_bits;
}
}  // namespace

// The slot of the entry equal to `key` (hash `hash`), or the empty slot where it would go.
std::size_t LineIndex::slot_of(std::uint64_t hash, const Entry& key,
                               std::u32string_view folded) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const std::uint64_t held = slots_[slot];
        if (held == 0) return slot;
        if (slot_tag(held) != slot_tag(hash)) continue;
        const Entry& entry = entries_[(held & slot_entry_bits) - 1];
        if (entry.kind != key.kind) continue;
        switch (entry.kind) {
            case EntryKind::Number:
                if (entry.number() == key.number()) return slot;
                break;
            case EntryKind::Logical:
                if (entry.logical == key.logical) return slot;
                break;
            case EntryKind::Text:
                if (std::u32string_view(folded_texts_.data() + entry.text_offset(),
                                        entry.text_length) == folded)
                    return slot;
                break;
        }
    }
}

std::uint32_t LineIndex::find_hashed(std::uint64_t hash, const Entry& key,
                                     std::u32string_view folded) const {
    const std::uint64_t held = slots_[slot_of(hash, key, folded)];
    return held == 0 ? no_entry : static_cast<std::uint32_t>((held & slot_entry_bits) - 1);
}

std::uint64_t LineIndex::hash_of(const Entry& entry) const {
    switch (entry.kind) {
        case EntryKind::Number:
            return number_hash(entry.number());
        case EntryKind::Logical:
            return logical_hash(entry.logical);
        case EntryKind::Text:
            break;
    }
    return text_hash(
        std::u32string_view(folded_texts_.data() + entry.text_offset(), entry.text_length));
}

namespace {

// The slots for `entries` entries while a line is read: a power of two, at least twice as
// many.
std::size_t slots_for(std::size_t entries) {
    std::size_t size = 16;
    while (size < 2 * entries) size *= 2;
    return size;
}

// The same for an index kept once its line is read, which takes no more entries: the
// entries may fill two thirds of the slots.
std::size_t slots_kept_for(std::size_t entries) {
    std::size_t size = 16;
    while (2 * size < 3 * entries) size *= 2;
    return size;
}

}  // namespace

void LineIndex::reserve_slots(std::size_t entries) {
    const std::size_t size = slots_for(entries);
    if (size > slots_.size()) rehash(size);
}

void LineIndex::rehash(std::size_t size) {
    slots_.assign(size, 0);
    slots_.shrink_to_fit();
    const std::size_t mask = size - 1;
    for (std::size_t e = 0; e < entries_.size(); ++e) {
        const std::uint64_t hash = hash_of(entries_[e]);
        std::size_t slot = hash & mask;
        while (slots_[slot] != 0) slot = (slot + 1) & mask;
        slots_[slot] = slot_tag(hash) | (e + 1);
    }
}

void LineIndex::fit_to_entries() {
    static_assert(sizeof(Entry) == 24);
    // The build reserved room for a distinct value per cell; most lines hold far fewer.
    entries_.shrink_to_fit();
    folded_texts_.shrink_to_fit();
    if (const std::size_t size = slots_kept_for(entries_.size()); size < slots_.size())
        rehash(size);
}

std::uint32_t LineIndex::find_or_add(std::uint64_t hash, const Entry& key,
                                     std::u32string_view folded) {
    std::size_t slot = slot_of(hash, key, folded);
    if (slots_[slot] != 0) return static_cast<std::uint32_t>((slots_[slot] & slot_entry_bits) - 1);
    if (2 * (entries_.size() + 1) > slots_.size()) {
        reserve_slots(entries_.size() + 1);
        slot = slot_of(hash, key, folded);
    }
    Entry entry = key;
    if (entry.kind == EntryKind::Text) {
        entry.payload = folded_texts_.size();
        entry.text_length = static_cast<std::uint32_t>(folded.size());
        folded_texts_.append(folded);
        ++text_entries_;
    }
    entries_.push_back(entry);
    slots_[slot] = slot_tag(hash) | entries_.size();
    return static_cast<std::uint32_t>(entries_.size() - 1);
}

std::uint32_t LineIndex::find_number(double number) const {
    Entry key;
    key.set_number(number_key(number));
    return find_hashed(number_hash(key.number()), key, {});
}

std::uint32_t LineIndex::find_text(std::u32string_view folded) const {
    Entry key;
    key.kind = EntryKind::Text;
    return find_hashed(text_hash(folded), key, folded);
}

std::uint32_t LineIndex::find_logical(bool logical) const {
    Entry key;
    key.kind = EntryKind::Logical;
    key.logical = logical;
    return find_hashed(logical_hash(logical), key, {});
}

std::expected<std::unique_ptr<LineIndex>, Kind> LineIndex::build(const EvaluationContext& context,
                                                                 CancellationCheck check,
                                                                 const LookupLine& line,
                                                                 std::uint64_t byte_budget) {
    const workbook::Sheet& sheet = context.workbook->sheets()[line.sheet];
    if (array_formula_covers(sheet, line) || spill_covers(context, line)) return nullptr;
    ResultReads& reads = result_reads_of(context);
    auto index = std::make_unique<LineIndex>();
    index->size_ = line.count;
    index->block_tallies_.reserve(std::size_t{line.count} / tally_block + 2);
    // Lookup tables mostly hold distinct keys; the spare room goes once the line is read.
    index->entries_.reserve(line.count);
    index->reserve_slots(line.count);
    index->group_at_.assign(line.count, no_entry);
    workbook::Sheet::CellCursor records(sheet);
    RangeCellReader reader(context, line.sheet);
    const bool read_results = !context.results.empty();
    Tally32 running;
    for (std::uint32_t p = 0; p < line.count; ++p) {
        if ((p & 255) == 255) {
            if (check())
                return std::unexpected(resource_limit(CalculationLimitKind::FunctionIterations));
            if (index->bytes() > byte_budget) return nullptr;
        }
        const CellKey key = line.cell(p);
        const workbook::CellRecord* record = records.cell(key.row, key.column);
        const bool has_result = read_results && context.results.contains(key);
        if (record != nullptr && record->content.is_formula()) {
            // A formula cell is read as the result this run gave it, where the cache lets
            // the index read results (and drops it when one changes), or as its installed
            // result, which only an incremental run reads, for a cell it does not
            // recalculate. A cell with neither may still get a result in this run.
            reads.formulas = true;
            if (has_result) {
                if (!reads.allowed) return nullptr;
                reads.results = true;
            } else if (!context.dirty_cells || !read_calculation_slot(context, key)) {
                reads.awaited = key;
                return nullptr;
            }
        } else if (has_result) {
            return nullptr;  // a member of a fill or spill, which may move in this run
        }

        if (p % tally_block == 0) index->block_tallies_.push_back(running);
        EvalValue value = std::move(reader.read(key.row, key.column, false).value);
        switch (value.kind()) {
            case EvalValueKind::Blank:
                index->group_at_[p] = blank_group;
                index->blanks_.add(p);
                ++running.empty_or_blank;
                break;
            case EvalValueKind::Number: {
                const double number = value.as_number();
                if (std::isnan(number)) {
                    index->holds_nan_ = true;
                    break;
                }
                Entry entry;
                entry.set_number(number_key(number));
                const std::uint32_t e = index->find_or_add(number_hash(entry.number()), entry, {});
                index->group_at_[p] = e;
                index->entries_[e].equal.add(p);
                break;
            }
            case EvalValueKind::Text: {
                const std::string& text = value.as_text();
                running.text_bytes += text.size();
                const std::uint32_t length = static_cast<std::uint32_t>(text.size());
                if (text.empty())
                    ++running.empty_or_blank;
                else
                    ++running.nonempty_texts;
                const std::u32string& folded = lowered(text);
                // Equality of lower-cased forms stands for the comparison only while an empty
                // form means an empty text.
                if (folded.empty() && !text.empty()) return nullptr;
                if (index->folded_texts_.size() + folded.size() > UINT32_MAX) return nullptr;
                Entry entry;
                entry.kind = EntryKind::Text;
                const std::uint32_t e = index->find_or_add(text_hash(folded), entry, folded);
                index->group_at_[p] = e;
                index->entries_[e].equal.add(p);
                // A text not all ASCII may take more bytes than its entry's scalars: from
                // the first such text on, every text's length is listed.
                if (index->text_bytes_at_.empty() && length != folded.size()) {
                    index->text_bytes_at_.assign(line.count, 0);
                    for (std::uint32_t q = 0; q < p; ++q) {
                        const std::uint32_t g = index->group_at_[q];
                        if (g < index->entries_.size() &&
                            index->entries_[g].kind == EntryKind::Text)
                            index->text_bytes_at_[q] = index->entries_[g].text_length;
                    }
                }
                if (!index->text_bytes_at_.empty()) index->text_bytes_at_[p] = length;
                if (text.empty()) break;
                ++index->nonempty_texts_;
                // A number criterion also matches the texts that read as its number.
                if (auto number = criteria::criterion_number(text)) {
                    Entry number_entry;
                    number_entry.set_number(number_key(*number));
                    index->number_texts_.emplace_back(
                        index->find_or_add(number_hash(number_entry.number()), number_entry, {}),
                        p);
                }
                break;
            }
            case EvalValueKind::Logical: {
                Entry entry;
                entry.kind = EntryKind::Logical;
                entry.logical = value.as_logical();
                const std::uint32_t e = index->find_or_add(logical_hash(entry.logical), entry, {});
                index->group_at_[p] = e;
                index->entries_[e].equal.add(p);
                break;
            }
            case EvalValueKind::Error:
                index->group_at_[p] = error_group(value.as_error());
                if (index->errors_.empty()) index->first_error_ = value.as_error();
                index->last_error_ = value.as_error();
                if (!index->first_fatal_error_ &&
                    (is_resource_limit(value.as_error()) || value.as_error() == Kind::Unsupported))
                    index->first_fatal_error_ = value.as_error();
                index->errors_.add(p);
                break;
        }
    }
    if (line.count % tally_block == 0) index->block_tallies_.push_back(running);
    index->fit_to_entries();
    if (index->bytes() > byte_budget) return nullptr;
    return index;
}

std::optional<PositionSpan> LineIndex::equal_cells(const EvalValue& lookup, bool exact) const {
    // compare_values orders NaN equal to every number and to blank.
    if (holds_nan_) return std::nullopt;
    PositionSpan span;
    auto add = [&](std::uint32_t entry) {
        if (entry != no_entry) span.merge(entries_[entry].equal);
    };
    // A blank compares as the other side's type: equal to 0, to the empty text and to FALSE.
    // An exact lookup of a number, a text or a logical finds cells of its own type only.
    auto add_blanks = [&] {
        if (!exact) span.merge(blanks_);
    };
    switch (lookup.kind()) {
        case EvalValueKind::Number: {
            const double number = lookup.as_number();
            if (std::isnan(number)) return std::nullopt;
            add(find_number(number));
            if (number == 0.0) add_blanks();
            break;
        }
        case EvalValueKind::Text: {
            // A text with wildcard characters may be a pattern to the lookup: it scans.
            const std::string& text = lookup.as_text();
            if (has_wildcard_character(text)) return std::nullopt;
            const std::u32string& folded = lowered(text);
            if (folded.empty() && !text.empty()) return std::nullopt;
            add(find_text(folded));
            if (text.empty()) add_blanks();
            break;
        }
        case EvalValueKind::Logical:
            add(find_logical(lookup.as_logical()));
            if (!lookup.as_logical()) add_blanks();
            break;
        case EvalValueKind::Blank:
            span.merge(blanks_);
            add(find_number(0.0));
            add(find_text({}));
            add(find_logical(false));
            break;
        case EvalValueKind::Error:
            return std::nullopt;
    }
    return span;
}

std::optional<std::uint32_t> LineIndex::first_criterion_match(const EvalValue& lookup) const {
    switch (lookup.kind()) {
        case EvalValueKind::Number: {
            const double number = lookup.as_number();
            if (std::isnan(number)) return no_position;  // equal to no number
            const std::uint32_t entry = find_number(number);
            return entry == no_entry ? no_position : entries_[entry].equal.first;
        }
        case EvalValueKind::Logical: {
            const std::uint32_t entry = find_logical(lookup.as_logical());
            return entry == no_entry ? no_position : entries_[entry].equal.first;
        }
        case EvalValueKind::Text: {
            const std::string& text = lookup.as_text();
            if (text.empty() || has_wildcard_character(text)) return std::nullopt;
            const std::u32string& folded = lowered(text);
            if (folded.empty()) return std::nullopt;
            const std::uint32_t entry = find_text(folded);
            return entry == no_entry ? no_position : entries_[entry].equal.first;
        }
        default:
            return std::nullopt;
    }
}

void LineIndex::group_positions() {
    const std::size_t groups = entries_.size() + special_groups;
    auto group_number = [&](std::uint32_t g) -> std::size_t {
        return g >= blank_group ? entries_.size() + (g - blank_group) : g;
    };
    std::vector<std::uint32_t> begin(groups + 1, 0);
    for (const std::uint32_t g : group_at_)
        if (g != no_entry) ++begin[group_number(g) + 1];
    for (std::size_t g = 0; g < groups; ++g) begin[g + 1] += begin[g];
    std::vector<std::uint32_t> positions(begin.back());
    std::vector<std::uint32_t> fill(begin.begin(), begin.end() - 1);
    for (std::uint32_t p = 0; p < size_; ++p)
        if (group_at_[p] != no_entry) positions[fill[group_number(group_at_[p])]++] = p;
    std::stable_sort(number_texts_.begin(), number_texts_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    number_text_entries_.reserve(number_texts_.size());
    number_text_positions_.reserve(number_texts_.size());
    for (const auto& [entry, position] : number_texts_) {
        number_text_entries_.push_back(entry);
        number_text_positions_.push_back(position);
    }
    number_texts_ = {};
    group_begin_ = std::move(begin);
    group_positions_ = std::move(positions);
}

std::span<const std::uint32_t> LineIndex::group(std::uint32_t g) const {
    if (g == no_entry) return {};
    const std::size_t n = g >= blank_group ? entries_.size() + (g - blank_group) : g;
    return std::span<const std::uint32_t>(group_positions_)
        .subspan(group_begin_[n], group_begin_[n + 1] - group_begin_[n]);
}

std::span<const std::uint32_t> LineIndex::number_texts(std::uint32_t entry) const {
    if (entry == no_entry) return {};
    auto [from, to] =
        std::equal_range(number_text_entries_.begin(), number_text_entries_.end(), entry);
    return std::span<const std::uint32_t>(number_text_positions_)
        .subspan(static_cast<std::size_t>(from - number_text_entries_.begin()),
                 static_cast<std::size_t>(to - from));
}

std::uint64_t CriterionCells::count_before(std::uint32_t end) const {
    auto below = [&](std::span<const std::uint32_t> positions) {
        return static_cast<std::uint64_t>(
            std::lower_bound(positions.begin(), positions.end(), end) - positions.begin());
    };
    return below(first) + below(second);
}

bool CriterionCells::contains(std::uint32_t position) const {
    return std::binary_search(first.begin(), first.end(), position) ||
           std::binary_search(second.begin(), second.end(), position);
}

std::optional<CriterionCells> LineIndex::criterion_cells(const criteria::Criterion& criterion) {
    if (criterion.op() != criteria::CriterionOperator::Equal)
        return CriterionClasses::cells(*this, criterion);
    if (const auto* pattern = std::get_if<criteria::TextPattern>(&criterion.operand());
        pattern != nullptr && has_pattern_markers(*pattern))
        return CriterionClasses::cells(*this, criterion);
    {
        const std::lock_guard lock(lazy_);
        if (group_begin_.empty()) group_positions();
    }
    CriterionCells cells;
    const criteria::CriterionOperand& operand = criterion.operand();
    if (const double* number = std::get_if<double>(&operand)) {
        if (std::isnan(*number)) return std::nullopt;
        const std::uint32_t entry = find_number(*number);
        cells.first = group(entry);
        cells.second = number_texts(entry);
        cells.charges = CriterionCells::Charges::TextBytes;
    } else if (const auto* pattern = std::get_if<criteria::TextPattern>(&operand)) {
        // An empty pattern matches no non-empty text; the empty text's entry is not its.
        if (!pattern->empty()) cells.first = group(find_text(*pattern));
        cells.charges = CriterionCells::Charges::TextBytesAndSteps;
    } else if (const bool* logical = std::get_if<bool>(&operand)) {
        cells.first = group(find_logical(*logical));
    } else if (std::holds_alternative<criteria::BlankOperand>(operand)) {
        cells.first = group(blank_group);
        cells.second = group(find_text({}));
    } else if (const Kind* kind = std::get_if<Kind>(&operand)) {
        cells.first = group(error_group(*kind));
    } else {
        return std::nullopt;
    }
    return cells;
}

std::uint32_t LineIndex::nonempty_text_entry(std::uint32_t position) const {
    const std::uint32_t g = group_at_[position];
    return g < entries_.size() && entries_[g].kind == EntryKind::Text &&
                   entries_[g].text_length != 0
               ? g
               : no_entry;
}

void LineIndex::add_cells(Tally32& tally, std::uint32_t begin, std::uint32_t end) const {
    for (std::uint32_t p = begin; p < end; ++p) {
        const std::uint32_t g = group_at_[p];
        if (g == blank_group) {
            ++tally.empty_or_blank;
        } else if (g < entries_.size() && entries_[g].kind == EntryKind::Text) {
            // An empty text is the one whose lower-cased form is empty.
            const std::uint32_t length = entries_[g].text_length;
            tally.text_bytes += text_bytes_at_.empty() ? length : text_bytes_at_[p];
            if (length == 0)
                ++tally.empty_or_blank;
            else
                ++tally.nonempty_texts;
        }
    }
}

LineIndex::Tally32 LineIndex::tally_before(std::uint32_t end) const {
    // From the nearer of the two block tallies around `end`, the cells between added or
    // taken away.
    const std::size_t block = end / tally_block;
    const std::uint32_t into = end % tally_block;
    if (into <= tally_block / 2 || block + 1 >= block_tallies_.size()) {
        Tally32 tally = block_tallies_[block];
        add_cells(tally, end - into, end);
        return tally;
    }
    Tally32 tally = block_tallies_[block + 1];
    Tally32 after;
    add_cells(after, end, end - into + tally_block);
    tally.text_bytes -= after.text_bytes;
    tally.nonempty_texts -= after.nonempty_texts;
    tally.empty_or_blank -= after.empty_or_blank;
    return tally;
}

CellTally LineIndex::tally(std::uint32_t begin, std::uint32_t end) const {
    // A short run (a cell a criterion tests, say) is tallied from its cells.
    if (end - begin < tally_block) {
        Tally32 cells;
        add_cells(cells, begin, end);
        return {cells.text_bytes, cells.nonempty_texts, cells.empty_or_blank};
    }
    const Tally32 from = tally_before(begin);
    const Tally32 to = tally_before(end);
    return {to.text_bytes - from.text_bytes, std::uint64_t{to.nonempty_texts} - from.nonempty_texts,
            std::uint64_t{to.empty_or_blank} - from.empty_or_blank};
}

namespace {

// Sorts the texts `text_of(e)` of the entries `sorted` in scalar order. Comparing texts in
// the buffer misses the cache on every comparison; each text is first packed into a key of
// the scalars after the prefix all of them share (as many as 64 bits hold, each scalar + 1
// so that a shorter text sorts first), and only texts with equal keys are compared whole.
template <class TextOf>
void sort_texts(std::vector<std::uint32_t>& sorted, TextOf text_of) {
    if (sorted.empty()) return;
    const std::u32string_view first = text_of(sorted.front());
    std::size_t shared = first.size();
    char32_t largest = 0;
    for (const std::uint32_t e : sorted) {
        const std::u32string_view text = text_of(e);
        shared = static_cast<std::size_t>(
            std::mismatch(first.begin(), first.begin() + shared, text.begin(), text.end()).first -
            first.begin());
    }
    for (const std::uint32_t e : sorted)
        for (const char32_t scalar : text_of(e).substr(shared)) largest = std::max(largest, scalar);
    const auto bits =
        static_cast<unsigned>(std::bit_width(static_cast<std::uint32_t>(largest) + 1));
    const unsigned packed = 64 / bits;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
    keyed.reserve(sorted.size());
    for (const std::uint32_t e : sorted) {
        const std::u32string_view rest = text_of(e).substr(shared);
        std::uint64_t key = 0;
        for (unsigned i = 0; i < packed; ++i)
            key = key << bits | (i < rest.size() ? static_cast<std::uint64_t>(rest[i]) + 1 : 0);
        keyed.emplace_back(key, e);
    }
    std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return text_of(a.second) < text_of(b.second);
    });
    for (std::size_t i = 0; i < keyed.size(); ++i) sorted[i] = keyed[i].second;
}

}  // namespace

namespace {

using criteria::CriterionOperator;

// The run [begin, end) of an ascending list whose members meet the ordering operator
// against the operand; `below(x)` and `above(x)`: whether x orders before or after it.
template <class Below, class Above>
std::pair<std::size_t, std::size_t> accepted_run(std::span<const std::uint32_t> sorted,
                                                 CriterionOperator op, Below below, Above above) {
    const auto lower = static_cast<std::size_t>(
        std::partition_point(sorted.begin(), sorted.end(), below) - sorted.begin());
    const auto upper =
        static_cast<std::size_t>(std::partition_point(sorted.begin(), sorted.end(),
                                                      [&](std::uint32_t e) { return !above(e); }) -
                                 sorted.begin());
    switch (op) {
        case CriterionOperator::Less:
            return {0, lower};
        case CriterionOperator::LessOrEqual:
            return {0, upper};
        case CriterionOperator::Greater:
            return {upper, sorted.size()};
        default:
            return {lower, sorted.size()};
    }
}

}  // namespace

std::optional<CriterionCells> CriterionClasses::cells(LineIndex& index,
                                                      const criteria::Criterion& criterion) {
    // compare_values and the criteria treat a NaN cell unlike any class.
    if (index.holds_nan_) return std::nullopt;
    const criteria::CriterionOperand& operand = criterion.operand();
    if (const double* number = std::get_if<double>(&operand); number && std::isnan(*number))
        return std::nullopt;
    const bool ordering = !criterion.is_equality();
    {
        const std::lock_guard lock(index.lazy_);
        if (index.group_begin_.empty()) index.group_positions();
        if (ordering && !index.sorted_) {
            auto views = std::make_unique<LineIndex::SortedViews>();
            for (std::uint32_t e = 0; e < index.entries_.size(); ++e) {
                const LineIndex::Entry& entry = index.entries_[e];
                if (entry.kind == EntryKind::Number) views->numbers.push_back(e);
                if (entry.kind == EntryKind::Text && entry.text_length != 0)
                    views->texts.push_back(e);
            }
            std::sort(views->numbers.begin(), views->numbers.end(),
                      [&](std::uint32_t a, std::uint32_t b) {
                          return index.entries_[a].number() < index.entries_[b].number();
                      });
            sort_texts(views->texts, [&](std::uint32_t e) {
                return std::u32string_view(
                    index.folded_texts_.data() + index.entries_[e].text_offset(),
                    index.entries_[e].text_length);
            });
            index.sorted_ = std::move(views);
        }
    }
    const std::vector<LineIndex::Entry>& entries = index.entries_;
    auto text_of = [&](std::uint32_t e) {
        return std::u32string_view(index.folded_texts_.data() + entries[e].text_offset(),
                                   entries[e].text_length);
    };
    // Per group (entries, then blank, then the error kinds) whether its cells match.
    std::vector<std::uint8_t> marks(entries.size() + special_groups, 0);
    auto dense = [&](std::uint32_t g) -> std::size_t {
        return g >= blank_group ? entries.size() + (g - blank_group) : g;
    };
    auto mark = [&](std::uint32_t g) {
        if (g != no_entry) marks[dense(g)] = 1;
    };
    auto group_size = [&](std::size_t d) {
        return std::uint64_t{index.group_begin_[d + 1]} - index.group_begin_[d];
    };
    // Classes are tested on counters of their own: the scan's charges are settled apart.
    EvaluationCounters counters;
    CalculationLimits unbounded;
    unbounded.max_function_iterations = UINT64_MAX;
    criteria::MatchingContext matching{counters, CancellationCheck::never(), unbounded};
    CriterionCells cells;
    const CriterionOperator op = criterion.op();
    if (ordering) {
        const LineIndex::SortedViews& sorted = *index.sorted_;
        if (const double* x = std::get_if<double>(&operand)) {
            auto [from, to] = accepted_run(
                sorted.numbers, op, [&](std::uint32_t e) { return entries[e].number() < *x; },
                [&](std::uint32_t e) { return entries[e].number() > *x; });
            for (std::size_t i = from; i < to; ++i) mark(sorted.numbers[i]);
        } else if (const auto* text = std::get_if<criteria::OrderedText>(&operand)) {
            const std::u32string target = lowered(text->text);
            auto [from, to] = accepted_run(
                sorted.texts, op, [&](std::uint32_t e) { return text_of(e) < target; },
                [&](std::uint32_t e) { return text_of(e) > target; });
            for (std::size_t i = from; i < to; ++i) mark(sorted.texts[i]);
            cells.charges = CriterionCells::Charges::OrderedText;
            cells.operand_bytes = text->text.size();
        } else if (std::holds_alternative<bool>(operand)) {
            for (const bool value : {false, true})
                if (criterion.matches(matching, EvalValue::logical(value)).value_or(false))
                    mark(index.find_logical(value));
        }
        // Blank and error operands order nothing.
    } else {
        if (const double* x = std::get_if<double>(&operand)) {
            mark(index.find_number(*x));  // "<>5" leaves out the numbers 5 only
        } else if (const auto* pattern = std::get_if<criteria::TextPattern>(&operand)) {
            if (has_pattern_markers(*pattern)) {
                // Each distinct text matched once; the scan charges the loop's steps per cell.
                for (std::uint32_t e = 0; e < entries.size(); ++e) {
                    if (entries[e].kind != EntryKind::Text || entries[e].text_length == 0) continue;
                    counters.function_iterations = 0;
                    auto matched =
                        criteria::lowered_pattern_matches(matching, *pattern, text_of(e));
                    if (!matched) return std::nullopt;
                    if (*matched) mark(e);
                    std::uint64_t steps = 0;
                    if (__builtin_mul_overflow(counters.function_iterations, group_size(e),
                                               &steps) ||
                        __builtin_add_overflow(cells.steps, steps, &cells.steps))
                        return std::nullopt;
                }
                cells.charges = CriterionCells::Charges::WildcardSteps;
            } else {
                if (!pattern->empty()) mark(index.find_text(*pattern));
                cells.charges = CriterionCells::Charges::TextBytesAndSteps;
            }
        } else if (const bool* logical = std::get_if<bool>(&operand)) {
            mark(index.find_logical(*logical));
        } else if (std::holds_alternative<criteria::BlankOperand>(operand)) {
            mark(blank_group);  // a bare "<>" leaves out blank cells only
        } else if (const Kind* kind = std::get_if<Kind>(&operand)) {
            mark(error_group(*kind));
        }
        if (op == CriterionOperator::NotEqual)
            for (std::uint8_t& marked : marks) marked ^= 1;
    }
    // The positions of the marked groups in order: merged from their lists when they are
    // few, else read off the line's groups.
    std::uint64_t matched = 0;
    std::size_t groups = 0;
    for (std::size_t d = 0; d < marks.size(); ++d) {
        if (!marks[d]) continue;
        matched += group_size(d);
        ++groups;
    }
    cells.owned.reserve(matched);
    if (groups <= 1 || matched * std::bit_width(matched) < index.size_) {
        for (std::size_t d = 0; d < marks.size(); ++d) {
            if (!marks[d]) continue;
            const auto* begin = index.group_positions_.data() + index.group_begin_[d];
            cells.owned.insert(cells.owned.end(), begin, begin + group_size(d));
        }
        if (groups > 1) std::sort(cells.owned.begin(), cells.owned.end());
    } else {
        for (std::uint32_t p = 0; p < index.size_; ++p) {
            const std::uint32_t g = index.group_at_[p];
            if (g != no_entry && marks[dense(g)]) cells.owned.push_back(p);
        }
    }
    cells.first = cells.owned;
    return cells;
}

bool LineIndex::build_pattern_steps(CancellationCheck check) {
    // The distinct non-empty texts in scalar order make the tree without searching it.
    std::vector<std::uint32_t> sorted;
    sorted.reserve(text_entries_);
    for (std::uint32_t e = 0; e < entries_.size(); ++e)
        if (entries_[e].kind == EntryKind::Text && entries_[e].text_length != 0)
            sorted.push_back(e);
    auto text_of = [&](std::uint32_t e) {
        return std::u32string_view(folded_texts_.data() + entries_[e].text_offset(),
                                   entries_[e].text_length);
    };
    sort_texts(sorted, text_of);
    std::vector<PatternStepTree::Text> texts;
    texts.reserve(sorted.size());
    for (const std::uint32_t e : sorted)
        texts.push_back({entries_[e].text_offset(), entries_[e].text_length});
    std::vector<std::uint32_t> end_at(sorted.size());
    auto tree = std::make_unique<PatternStepTree>(folded_texts_, texts, end_at);
    std::vector<std::uint32_t> tree_node(entries_.size(), 0);
    std::vector<std::uint64_t> pattern_steps(entries_.size(), 0);
    for (std::size_t i = 0; i < sorted.size(); ++i) tree_node[sorted[i]] = end_at[i];
    // Counting the texts in position order gives the sums over the texts before each one.
    for (std::uint32_t p = 0; p < size_; ++p) {
        if ((p & 255) == 255 && check()) return false;
        const std::uint32_t e = nonempty_text_entry(p);
        if (e == no_entry) continue;
        const Entry& entry = entries_[e];
        const PatternStepTree::Sums sums = tree->count(tree_node[e]);
        // The first text of its value: the steps over the texts before it, and its own
        // full match.
        if (entry.equal.first == p)
            pattern_steps[e] = PatternStepTree::steps(sums) + entry.text_length;
    }
    steps_ = std::move(tree);
    tree_node_ = std::move(tree_node);
    pattern_steps_ = std::move(pattern_steps);
    return true;
}

bool LineIndex::ensure_pattern_steps(CancellationCheck check) {
    return steps_ || build_pattern_steps(check);
}

std::optional<std::uint64_t> LineIndex::pattern_steps(const EvalValue& lookup, std::uint32_t match,
                                                      CancellationCheck check) {
    if (match == no_position) return pattern_steps_over_all(lowered(lookup.as_text()), check);
    const std::lock_guard lock(lazy_);
    if (!ensure_pattern_steps(check)) return std::nullopt;
    return pattern_steps_[nonempty_text_entry(match)];
}

std::optional<std::uint64_t> LineIndex::pattern_steps_over_all(std::u32string_view pattern,
                                                               CancellationCheck check) {
    const std::lock_guard lock(lazy_);
    if (!ensure_pattern_steps(check)) return std::nullopt;
    return PatternStepTree::steps(steps_->measure(steps_->path(pattern)));
}

std::optional<PatternStepsBefore> LineIndex::pattern_steps_before(const EvalValue& lookup,
                                                                  CancellationCheck check) {
    return pattern_steps_before(lowered(lookup.as_text()), check);
}

std::optional<PatternStepsBefore> LineIndex::pattern_steps_before(std::u32string_view pattern,
                                                                  CancellationCheck check) {
    const std::lock_guard lock(lazy_);
    if (!ensure_pattern_steps(check)) return std::nullopt;
    if (!steps_->positions_listed()) {
        std::vector<std::uint32_t> positions;
        positions.reserve(nonempty_texts_);
        for (std::uint32_t p = 0; p < size_; ++p)
            if (nonempty_text_entry(p) != no_entry) positions.push_back(p);
        auto end_at = [&](std::size_t i) { return tree_node_[nonempty_text_entry(positions[i])]; };
        if (!steps_->list_positions(positions, end_at, max_listed_positions(), check))
            return std::nullopt;
    }
    PatternStepsBefore before;
    before.tree_ = steps_.get();
    // A text of the line has its node already; its path is the chain up from there.
    const std::uint32_t entry = pattern.empty() ? no_entry : find_text(pattern);
    before.path_ = entry == no_entry ? steps_->path(pattern) : steps_->path_to(tree_node_[entry]);
    return before;
}

std::uint64_t PatternStepsBefore::operator()(std::uint32_t end) const {
    return PatternStepTree::steps(tree_->measure_before(path_, end));
}

std::uint64_t LineIndex::max_listed_positions() const {
    return std::min<std::uint64_t>(std::uint64_t{listed_per_position} * size_, UINT32_MAX);
}

std::uint64_t LineIndex::bytes() const {
    return entries_.capacity() * sizeof(Entry) + slots_.capacity() * sizeof(std::uint64_t) +
           folded_texts_.capacity() * sizeof(char32_t) +
           text_bytes_at_.capacity() * sizeof(std::uint32_t) +
           block_tallies_.capacity() * sizeof(Tally32) +
           // the step tree's tables by entry, made later
           entries_.size() * (sizeof(std::uint32_t) + sizeof(std::uint64_t)) +
           // the criterion groups, made later: a group per entry, a listed position per cell
           (group_at_.capacity() + entries_.size() + special_groups + 1 + size_) *
               sizeof(std::uint32_t) +
           number_texts_.capacity() * sizeof(std::pair<std::uint32_t, std::uint32_t>) +
           entries_.size() * sizeof(std::uint32_t) +  // the sorted views, made later
           PatternStepTree::bound_bytes(text_entries_,
                                        max_listed_positions() + 2 * std::uint64_t{size_});
}

// ---------------------------------------------------------------------------------------
// The cache

namespace {

struct LineSlot {
    bool scanned = false;        // unfit for an index: scanned for the rest of the calculation
    bool reads_results = false;  // the index read results of this run
    std::uint8_t drops = 0;      // the indexes dropped for a new result of one of its cells
    std::uint64_t bytes = 0;
    std::shared_ptr<LineIndex> index;
    // The formula cell whose missing result stopped the last build: scanned until it has one.
    std::optional<CellKey> awaited;
};

// A line whose cells get new results again and again (a cycle calculated by iteration) is
// scanned once its index has been dropped this often.
constexpr std::uint8_t max_drops = 2;

// The lines along one column (vertical) or one row of a sheet.
std::uint64_t line_group(std::uint64_t sheet, std::uint32_t fixed, bool vertical) {
    return sheet << 32 ^ std::uint64_t{fixed} << 1 ^ (vertical ? 1 : 0);
}

struct LookupLineHash {
    std::uint64_t operator()(const LookupLine& line) const {
        return mix(mix_cell_position(line.sheet, line.start, line.fixed) ^
                   (std::uint64_t{line.count} << 1 | (line.vertical ? 1 : 0)));
    }
};

std::uint64_t index_byte_budget(const CalculationLimits& limits) {
    std::uint64_t budget = 0;
    if (__builtin_mul_overflow(limits.max_array_cells, bytes_per_array_cell, &budget))
        budget = UINT64_MAX;
    return budget;
}

std::vector<std::uint32_t> sheet_ids_of(const workbook::WorkbookModel& workbook) {
    std::vector<std::uint32_t> ids;
    ids.reserve(workbook.sheets().size());
    for (const workbook::Sheet& sheet : workbook.sheets()) ids.push_back(sheet.id().value());
    return ids;
}

bool holds(const LookupLine& line, std::uint64_t sheet, std::uint32_t row, std::uint32_t column) {
    if (sheet != line.sheet) return false;
    const std::uint32_t along = line.vertical ? row : column;
    const std::uint32_t across = line.vertical ? column : row;
    return across == line.fixed && along >= line.start && along - line.start < line.count;
}

// Whether the line holds a formula cell of the sheet.
bool holds_formula_cell(const workbook::Sheet& sheet, const LookupLine& line) {
    const workbook::Sheet::FormulaCells& formulas = sheet.formula_cells();
    const std::uint32_t last = line.start + line.count - 1;
    if (!line.vertical) {
        auto cell = formulas.lower_bound({line.fixed, line.start});
        return cell != formulas.end() && *cell <= workbook::CellPosition{line.fixed, last};
    }
    for (auto cell = formulas.lower_bound({line.start, 0});
         cell != formulas.end() && cell->first <= last; ++cell)
        if (cell->second == line.fixed) return true;
    return false;
}

// Whether this run recalculates a cell of the line: a run without a dirty set recalculates
// every formula cell.
bool recalculates_cell_of(const EvaluationContext& context, const LookupLine& line) {
    if (!context.dirty_cells)
        return holds_formula_cell(context.workbook->sheets()[line.sheet], line);
    const std::vector<CellKey>& cells = context.dirty_cells->cells();
    const std::uint32_t last = line.start + line.count - 1;
    const CellKey from = line.vertical ? CellKey{line.sheet, line.start, 0}
                                       : CellKey{line.sheet, line.fixed, line.start};
    const CellKey to = line.vertical ? CellKey{line.sheet, last, UINT32_MAX}
                                     : CellKey{line.sheet, line.fixed, last};
    for (auto cell = std::lower_bound(cells.begin(), cells.end(), from);
         cell != cells.end() && *cell <= to; ++cell)
        if (!line.vertical || cell->column == line.fixed) return true;
    return false;
}

}  // namespace

struct KeptLookupIndexes {
    struct Line {
        LookupLine line;
        std::shared_ptr<LineIndex> index;
        std::uint64_t bytes = 0;
    };
    std::vector<std::uint32_t> sheet_ids;  // the workbook's sheets by position
    std::vector<Line> lines;
};

struct LookupIndexes::State {
    const workbook::WorkbookModel* workbook = nullptr;
    CellHashMap<LookupLine, LineSlot, LookupLineHash> lines;
    std::uint64_t bytes = 0;
    // What the previous calculation left, and its lines not yet met (position in `kept`).
    SharedKeptLookupIndexes kept;
    CellHashMap<LookupLine, std::size_t, LookupLineHash> offered;
    // The lines with an index that read formula cells, by line_group.
    std::unordered_map<std::uint64_t, std::vector<LookupLine>> formula_lines;
    ResultReads building;  // what the build under way read
};

namespace {

ResultReads& result_reads_of(const EvaluationContext& context) {
    return context.lookup_indexes.state().building;
}

}  // namespace

LookupIndexes::LookupIndexes() = default;
LookupIndexes::~LookupIndexes() = default;
LookupIndexes::LookupIndexes(const LookupIndexes&) {}
LookupIndexes& LookupIndexes::operator=(const LookupIndexes& other) {
    if (this != &other) state_.reset();
    return *this;
}
LookupIndexes::LookupIndexes(LookupIndexes&&) noexcept = default;
LookupIndexes& LookupIndexes::operator=(LookupIndexes&&) noexcept = default;

LookupIndexes::State& LookupIndexes::state() const {
    if (!state_) state_ = std::make_unique<State>();
    return *state_;
}

void LookupIndexes::inherit(const workbook::WorkbookModel& workbook, SharedKeptLookupIndexes kept) {
    State& held = state();
    held = State{};
    held.workbook = &workbook;
    // Lines name sheets by position: sheets added, removed or moved since leave none.
    if (!kept || kept->sheet_ids != sheet_ids_of(workbook)) return;
    held.offered.reserve(kept->lines.size());
    for (std::size_t i = 0; i < kept->lines.size(); ++i)
        held.offered.try_emplace(kept->lines[i].line, i);
    held.kept = std::move(kept);
}

SharedKeptLookupIndexes LookupIndexes::keep(const EvaluationContext& context) const {
    if (!state_ || context.edge_limit_exceeded || state_->workbook != context.workbook)
        return nullptr;
    const State& held = *state_;
    auto kept = std::make_shared<KeptLookupIndexes>();
    std::uint64_t room = index_byte_budget(context.options.limits);
    auto add = [&](const LookupLine& line, const std::shared_ptr<LineIndex>& index,
                   std::uint64_t bytes) {
        // A spill placed after the line's last lookup covers cells the index read before.
        if (bytes > room || spill_covers(context, line)) return;
        room -= bytes;
        kept->lines.push_back({line, index, bytes});
    };
    for (const auto& [line, slot] : held.lines)
        if (!slot.scanned && slot.index && !slot.reads_results) add(line, slot.index, slot.bytes);
    for (const auto& [line, position] : held.offered) {
        const KeptLookupIndexes::Line& offered = held.kept->lines[position];
        if (!recalculates_cell_of(context, line)) add(line, offered.index, offered.bytes);
    }
    if (kept->lines.empty()) return nullptr;
    kept->sheet_ids = sheet_ids_of(*context.workbook);
    return kept;
}

SharedKeptLookupIndexes kept_without_edits(const SharedKeptLookupIndexes& kept,
                                           std::span<const store::CellKey> cells, bool everything) {
    if (!kept || everything) return nullptr;
    if (cells.empty()) return kept;
    std::vector<bool> edited(kept->lines.size(), false);
    bool any = false;
    for (const store::CellKey& cell : cells) {
        const auto sheet = std::find(kept->sheet_ids.begin(), kept->sheet_ids.end(), cell.sheet_id);
        if (sheet == kept->sheet_ids.end()) continue;
        const auto position = static_cast<std::uint64_t>(sheet - kept->sheet_ids.begin());
        for (std::size_t i = 0; i < kept->lines.size(); ++i)
            if (!edited[i] && holds(kept->lines[i].line, position, cell.row, cell.column))
                edited[i] = any = true;
    }
    if (!any) return kept;
    auto rest = std::make_shared<KeptLookupIndexes>();
    rest->sheet_ids = kept->sheet_ids;
    for (std::size_t i = 0; i < kept->lines.size(); ++i)
        if (!edited[i]) rest->lines.push_back(kept->lines[i]);
    if (rest->lines.empty()) return nullptr;
    return rest;
}

std::vector<std::pair<LookupLine, const LineIndex*>> kept_lines(
    const SharedKeptLookupIndexes& kept) {
    std::vector<std::pair<LookupLine, const LineIndex*>> lines;
    if (kept)
        for (const KeptLookupIndexes::Line& line : kept->lines)
            lines.emplace_back(line.line, line.index.get());
    return lines;
}

namespace {

// The index the previous calculation left for `line`, taken up when this run recalculates
// none of its cells and it fits the memory bound; null otherwise (the line is then met as
// a new one). Either way the offer is used up.
const KeptLookupIndexes::Line* take_offered(const EvaluationContext& context,
                                            LookupIndexes::State& state, const LookupLine& line,
                                            std::uint64_t budget) {
    auto offered = state.offered.find(line);
    if (offered == state.offered.end()) return nullptr;
    const KeptLookupIndexes::Line& kept = state.kept->lines[offered->second];
    state.offered.erase(line);
    const workbook::Sheet& sheet = context.workbook->sheets()[line.sheet];
    if (kept.bytes > budget - std::min(budget, state.bytes) ||
        recalculates_cell_of(context, line) || spill_covers(context, line) ||
        array_formula_covers(sheet, line))
        return nullptr;
    return &kept;
}

}  // namespace

std::expected<LineIndex*, Kind> lookup_line_index(const EvaluationContext& context,
                                                  CancellationCheck check, const LookupLine& line) {
    const auto& limits = context.options.limits;
    if (line.count == 0 || line.count > limits.max_array_cells || context.edge_limit_exceeded)
        return nullptr;
    if (line.sheet >= context.workbook->sheets().size() || line.start == 0 || line.fixed == 0)
        return nullptr;
    const std::uint64_t last = std::uint64_t{line.start} + line.count - 1;
    if (line.vertical ? last > kMaxRow || line.fixed > kMaxColumn
                      : last > kMaxColumn || line.fixed > kMaxRow)
        return nullptr;

    LookupIndexes::State& state = context.lookup_indexes.state();
    if (state.workbook != context.workbook) {
        state = LookupIndexes::State{};
        state.workbook = context.workbook;
    }
    const std::uint64_t budget = index_byte_budget(limits);
    auto found = state.lines.find(line);
    if (found == state.lines.end()) {
        if (!state.offered.empty()) {
            if (const KeptLookupIndexes::Line* kept = take_offered(context, state, line, budget)) {
                LineSlot& slot = state.lines.try_emplace(line).first->second;
                slot.bytes = kept->bytes;
                state.bytes += slot.bytes;
                slot.index = kept->index;
                return slot.index.get();
            }
        }
        // The first lookup into the line scans it: a line searched once is not worth an index.
        if (state.lines.size() < max_lines) state.lines.try_emplace(line);
        return nullptr;
    }
    LineSlot& slot = found->second;
    if (slot.scanned) return nullptr;
    if (spill_covers(context, line)) {
        state.bytes -= slot.bytes;
        slot = LineSlot{};
        slot.scanned = true;
        return nullptr;
    }
    if (slot.index) return slot.index.get();
    if (slot.awaited) {
        if (!context.results.contains(*slot.awaited)) return nullptr;
        slot.awaited.reset();
    }

    state.building = ResultReads{};
    state.building.allowed = true;
    auto built =
        LineIndex::build(context, check, line, budget > state.bytes ? budget - state.bytes : 0);
    ResultReads reads = std::exchange(state.building, ResultReads{});
    if (!built) return std::unexpected(built.error());
    if (!*built) {
        if (reads.awaited)
            slot.awaited = reads.awaited;
        else
            slot.scanned = true;
        return nullptr;
    }
    slot.bytes = (*built)->bytes();
    state.bytes += slot.bytes;
    slot.index = std::move(*built);
    slot.reads_results = reads.results;
    if (reads.formulas)
        state.formula_lines[line_group(line.sheet, line.fixed, line.vertical)].push_back(line);
    return slot.index.get();
}

namespace {

// Drops the index of `line`, which read formula cells.
void drop_formula_line(LookupIndexes::State& state, const LookupLine& line) {
    auto found = state.lines.find(line);
    if (found == state.lines.end()) return;
    LineSlot& slot = found->second;
    state.bytes -= slot.bytes;
    slot.bytes = 0;
    slot.index.reset();
    slot.reads_results = false;
    if (++slot.drops >= max_drops) slot.scanned = true;
}

}  // namespace

void forget_line_indexes_at(const EvaluationContext& context, const CellKey& key) {
    LookupIndexes::State& state = context.lookup_indexes.state();
    if (state.formula_lines.empty()) return;
    for (const bool vertical : {true, false}) {
        auto group = state.formula_lines.find(
            line_group(key.sheet, vertical ? key.column : key.row, vertical));
        if (group == state.formula_lines.end()) continue;
        std::erase_if(group->second, [&](const LookupLine& line) {
            if (!holds(line, key.sheet, key.row, key.column)) return false;
            drop_formula_line(state, line);
            return true;
        });
        if (group->second.empty()) state.formula_lines.erase(group);
    }
}

void forget_line_indexes_of_results(const EvaluationContext& context) {
    LookupIndexes::State& state = context.lookup_indexes.state();
    for (const auto& [group, lines] : state.formula_lines)
        for (const LookupLine& line : lines) drop_formula_line(state, line);
    state.formula_lines.clear();
}

}  // namespace gridmint::calculation::eval
