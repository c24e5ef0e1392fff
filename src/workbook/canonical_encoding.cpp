/*
 * Turns tables, filters, sort states, calculation hints and cell keys into a fixed sequence of
 * bytes in a HashState, which feeds them to SHA-256 or gathers them. write_table is the top of the
 * tree: it goes down through the columns, the auto filter with its criteria and the sort state to
 * the primitive writers. The order of the calls is the format, so moving, adding or dropping a
 * write changes digests. Counts before lists and markers before optional values keep neighbouring
 * fields from running together.
 */
#include "workbook/canonical_encoding.hpp"

#include <algorithm>

namespace gridmint::workbook::fingerprint {

// Ends the enclosing encoder with Cancelled when a step was cancelled.
#define GRIDMINT_STEP(expression)                            \
    do {                                                     \
        if (Step step_ = (expression); !step_) return step_; \
    } while (false)

namespace {

// The one place here where a Step turns into a failure; the other encoders just pass it on.
Step ask(CancellationCheck check) {
    if (check()) return std::unexpected(Cancelled{});
    return {};
}

// Writes the text from name_of rather than the enumerator's number, so reordering an enum leaves
// digests alone while changing a name alters them.
template <class E>
Step write_name(HashState& state, E value, CancellationCheck check) {
    return write_text(state, name_of(value), check);
}

template <class E>
Step write_opt_name(HashState& state, const std::optional<E>& value, CancellationCheck check) {
    if (!value) {
        write_none(state);
        return {};
    }
    write_byte(state, 1);
    return write_name(state, *value, check);
}

Step write_criteria(HashState& state, const FilterCriteria& criteria, CancellationCheck check) {
    // The variant index tells the kinds apart, since the fields that follow carry no labels.
    // Unlike the names of enums, it ties the digest to the order of the alternatives in
    // FilterCriteria: inserting one in the middle renumbers those after it.
    write_byte(state, static_cast<std::uint8_t>(criteria.index()));
    if (const auto* filters = std::get_if<Filters>(&criteria)) {
        write_flag(state, filters->blank);
        GRIDMINT_STEP(write_opt_name(state, filters->calendar_type, check));
        write_u64(state, filters->items.size());
        for (const FilterItem& item : filters->items) {
            GRIDMINT_STEP(ask(check));
            write_byte(state, static_cast<std::uint8_t>(item.index()));
            if (const auto* value = std::get_if<ValueFilter>(&item)) {
                GRIDMINT_STEP(write_opt_text(state, value->val, check));
                continue;
            }
            // Whatever is not a ValueFilter is read as a DateGroupItem. std::get would throw
            // std::bad_variant_access on a further alternative, so a new one needs its branch
            // above this.
            const auto& group = std::get<DateGroupItem>(item);
            write_u32(state, group.year);
            // Parts are told apart by place alone, so an absent one still writes its 0 byte. With
            // only a day of 5 the run is 0, then 1 and 5 as a u32, then 0, 0, 0.
            for (const auto& part :
                 {group.month, group.day, group.hour, group.minute, group.second})
                write_opt_u16(state, part);
            GRIDMINT_STEP(write_name(state, group.date_time_grouping, check));
        }
    } else if (const auto* custom = std::get_if<CustomFilters>(&criteria)) {
        write_flag(state, custom->and_);
        write_u64(state, custom->filters.size());
        for (const CustomFilter& filter : custom->filters) {
            GRIDMINT_STEP(ask(check));
            GRIDMINT_STEP(write_opt_name(state, filter.op, check));
            GRIDMINT_STEP(write_opt_text(state, filter.val, check));
        }
    } else if (const auto* dynamic = std::get_if<DynamicFilter>(&criteria)) {
        GRIDMINT_STEP(write_name(state, dynamic->type, check));
        for (const auto* text :
             {&dynamic->val, &dynamic->val_iso, &dynamic->max_val, &dynamic->max_val_iso})
            GRIDMINT_STEP(write_opt_text(state, *text, check));
    } else if (const auto* color = std::get_if<ColorFilter>(&criteria)) {
        write_opt_u32(state, color->dxf_id);
        write_flag(state, color->cell_color);
    } else if (const auto* icon = std::get_if<IconFilter>(&criteria)) {
        GRIDMINT_STEP(write_name(state, icon->icon_set, check));
        write_opt_u32(state, icon->icon_id);
    } else {
        // The last alternative has no test of its own: a kind added to FilterCriteria without a
        // branch would land here and throw.
        const auto& top = std::get<Top10>(criteria);
        write_flag(state, top.top);
        write_flag(state, top.percent);
        GRIDMINT_STEP(write_text(state, top.val, check));
        GRIDMINT_STEP(write_opt_text(state, top.filter_val, check));
    }
    return {};
}

Step write_filter_column(HashState& state, const FilterColumn& column, CancellationCheck check) {
    write_u32(state, column.col_id);
    write_flag(state, column.hidden_button);
    write_flag(state, column.show_button);
    if (!column.criteria) {
        write_none(state);
        return {};
    }
    write_byte(state, 1);
    return write_criteria(state, *column.criteria, check);
}

Step write_sort_state(HashState& state, const SortState& sort_state, CancellationCheck check) {
    write_rect(state, sort_state.range);
    write_flag(state, sort_state.case_sensitive);
    write_flag(state, sort_state.column_sort);
    GRIDMINT_STEP(write_opt_name(state, sort_state.sort_method, check));
    // Conditions go in as stored, not sorted, so the same conditions in another order give
    // different bytes.
    write_u64(state, sort_state.conditions.size());
    for (const SortCondition& condition : sort_state.conditions) {
        GRIDMINT_STEP(ask(check));
        write_rect(state, condition.range);
        write_flag(state, condition.descending);
        GRIDMINT_STEP(write_opt_name(state, condition.sort_by, check));
        GRIDMINT_STEP(write_opt_text(state, condition.custom_list, check));
        write_opt_u32(state, condition.dxf_id);
        GRIDMINT_STEP(write_opt_name(state, condition.icon_set, check));
        write_opt_u32(state, condition.icon_id);
    }
    return {};
}

Step write_column(HashState& state, const TableColumn& column, CancellationCheck check) {
    write_u32(state, column.id);
    GRIDMINT_STEP(write_text(state, column.name, check));
    GRIDMINT_STEP(write_opt_name(state, column.totals_row_function, check));
    GRIDMINT_STEP(write_opt_text(state, column.totals_row_label, check));
    GRIDMINT_STEP(write_opt_table_formula(state, column.calculated_column_formula, check));
    return write_opt_table_formula(state, column.totals_row_formula, check);
}

Step write_auto_filter(HashState& state, const AutoFilter& filter, CancellationCheck check) {
    write_rect(state, filter.range);
    // The flag goes in beside the rectangle, so two filters over the same cells still differ when
    // just one has it set.
    write_flag(state, filter.has_ref);
    write_u64(state, filter.filter_columns.size());
    for (const FilterColumn& column : filter.filter_columns) {
        GRIDMINT_STEP(ask(check));
        GRIDMINT_STEP(write_filter_column(state, column, check));
    }
    return write_opt_sort_state(state, filter.sort_state, check);
}

}  // namespace

// Reached just by a hashing state: the public writers return early when gathering, where sha_ is
// empty and must not be dereferenced.
void HashState::hash(const void* data, std::size_t length) {
    sha_->update(data, length);
    if (capture_ != nullptr) capture_->append(static_cast<const char*>(data), length);
}

// Makes room for `length` more bytes past size_, which the append itself then advances. Doubling
// keeps many small appends cheap; the other two terms cover a long append and the first one. With
// 4000 bytes used of 4096, a request for 200 gives 8192 and one for 10000 gives 14000. Views taken
// earlier dangle afterwards, as the old block is freed.
void GatheredBytes::grow(std::size_t length) {
    const std::size_t capacity = std::max({capacity_ * 2, size_ + length, std::size_t{4096}});
    auto data = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_ != 0) std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
}

// Fills from the last byte back, taking the low 8 bits each time, so comparing the bytes in order
// follows key order, unlike the little-endian integers. Sheet 1, A1 has the key 1 << 34, which
// gives 0x04 in bytes[11] and 0 elsewhere.
void write_key(HashState& state, base::u128 key) {
    std::uint8_t bytes[16];
    for (int i = 15; i >= 0; --i) {
        bytes[i] = static_cast<std::uint8_t>(key);
        key >>= 8;
    }
    state.bytes(bytes, sizeof bytes);
}

// The pieces leave no trace in the bytes: one length covers the whole text, so TEXT_CHUNK_BYTES
// affects how often the check is asked but not the digest. A text of 150000 bytes goes in as
// 65536, 65536 and 18928, with three checks.
Step write_text(HashState& state, std::string_view text, CancellationCheck check) {
    write_u64(state, text.size());
    for (std::size_t offset = 0; offset < text.size(); offset += TEXT_CHUNK_BYTES) {
        GRIDMINT_STEP(ask(check));
        const std::size_t piece = std::min(TEXT_CHUNK_BYTES, text.size() - offset);
        state.bytes(text.data() + offset, piece);
    }
    return {};
}

void write_opt_u16(HashState& state, std::optional<std::uint16_t> value) {
    if (!value) return write_none(state);
    write_byte(state, 1);
    write_u32(state, *value);
}

void write_opt_u32(HashState& state, std::optional<std::uint32_t> value) {
    if (!value) return write_none(state);
    write_byte(state, 1);
    write_u32(state, *value);
}

// Anything other than 2 is written as it is, so callers must pass 0, 1 or 2 for each state to keep
// a single form.
void write_opt_bool(HashState& state, std::uint8_t three_state) {
    if (three_state == 2) return write_none(state);
    write_byte(state, 1);
    write_byte(state, three_state);
}

void write_opt_bool(HashState& state, std::optional<bool> value) {
    write_opt_bool(state, value ? static_cast<std::uint8_t>(*value) : std::uint8_t{2});
}

void write_opt_rect(HashState& state, const std::optional<CellRange>& range) {
    if (!range) return write_none(state);
    write_byte(state, 1);
    write_rect(state, *range);
}

void write_opt_address(HashState& state, const std::optional<CellAddress>& address) {
    if (!address) return write_none(state);
    write_byte(state, 1);
    write_address(state, *address);
}

Step write_opt_text(HashState& state, const std::optional<std::string>& text,
                    CancellationCheck check) {
    if (!text) {
        write_none(state);
        return {};
    }
    write_byte(state, 1);
    return write_text(state, *text, check);
}

Step write_opt_text(HashState& state, const SharedText& text, CancellationCheck check) {
    if (!text) {
        write_none(state);
        return {};
    }
    write_byte(state, 1);
    return write_text(state, *text, check);
}

// The plus one frees 0 to mean absent: a stored mode of 0 becomes 1. The mode goes in by number,
// not by name, so renumbering the modes changes digests.
void write_calculation_hints(HashState& state, const CalculationHints& hints) {
    write_byte(state, hints.mode
                          ? static_cast<std::uint8_t>(static_cast<std::uint8_t>(*hints.mode) + 1)
                          : std::uint8_t{0});
    write_opt_u32(state, hints.calculation_id);
    write_opt_bool(state, hints.full_calculation_on_load);
    write_opt_bool(state, hints.force_full_calculation);
    write_opt_bool(state, hints.iterative_calculation);
}

Step write_opt_table_formula(HashState& state, const std::optional<TableFormula>& formula,
                             CancellationCheck check) {
    if (!formula) {
        write_none(state);
        return {};
    }
    write_byte(state, 1);
    GRIDMINT_STEP(write_text(state, formula->text, check));
    write_flag(state, formula->array);
    return {};
}

Step write_opt_sort_state(HashState& state, const std::optional<SortState>& sort_state,
                          CancellationCheck check) {
    if (!sort_state) {
        write_none(state);
        return {};
    }
    write_byte(state, 1);
    return write_sort_state(state, *sort_state, check);
}

// The Step can be dropped because a check that answers true is the sole source of failure in the
// encoders called.
void write_opt_sort_state(HashState& state, const std::optional<SortState>& sort_state) {
    (void)write_opt_sort_state(state, sort_state, CancellationCheck::never());
}

// Column order counts, and names go in as held with no case folding, so swapping two columns or
// changing the case of a letter gives other bytes.
Step write_table(HashState& state, const Table& table, CancellationCheck check) {
    write_u32(state, table.id.value());
    GRIDMINT_STEP(write_text(state, table.name.text, check));
    GRIDMINT_STEP(write_text(state, table.display_name.text, check));
    write_rect(state, table.range);
    GRIDMINT_STEP(write_name(state, table.table_type, check));
    write_u32(state, table.header_row_count);
    write_u32(state, table.totals_row_count);
    write_flag(state, table.totals_row_shown);
    write_u64(state, table.columns.size());
    for (const TableColumn& column : table.columns) {
        GRIDMINT_STEP(ask(check));
        GRIDMINT_STEP(write_column(state, column, check));
    }
    if (table.auto_filter) {
        write_byte(state, 1);
        GRIDMINT_STEP(write_auto_filter(state, *table.auto_filter, check));
    } else {
        write_none(state);
    }
    // This sort state is separate from the one inside the auto filter; moving a sort from one to
    // the other changes the digest.
    GRIDMINT_STEP(write_opt_sort_state(state, table.sort_state, check));
    if (const auto& style = table.style_info) {
        write_byte(state, 1);
        GRIDMINT_STEP(write_opt_text(state, style->name, check));
        write_flag(state, style->show_first_column);
        write_flag(state, style->show_last_column);
        write_flag(state, style->show_row_stripes);
        write_flag(state, style->show_column_stripes);
    } else {
        write_none(state);
    }
    // The kept source part is a byte string; it goes in checked pieces like a text.
    GRIDMINT_STEP(write_opt_text(state, table.unmodeled_source, check));
    return {};
}

void write_table(HashState& state, const Table& table) {
    (void)write_table(state, table, CancellationCheck::never());
}

#undef GRIDMINT_STEP

}  // namespace gridmint::workbook::fingerprint
