/*
 * Rewrites a table part in one streaming pass, replacing values as the tags that carry them go by.
 * run() pulls events from the frame and hands tags to on_tag(), which picks elements by local name
 * and level and remembers what is open; on_end() clears that state again by level. Rewritten tags
 * and formula text are appended to the frame's output between the copied events, so document order
 * is kept. Disagreement with the model is reported at the tag concerned, at the end of a sort
 * state, or at the end of input.
 */
#include "xlsx/write/table_patch.hpp"

#include <set>

#include "base/propagate.hpp"
#include "xlsx/reader/number_text.hpp"
#include "xlsx/reader/read_error.hpp"
#include "xlsx/write/worksheet_cell_patch.hpp"
#include "xlsx/write/xml_patch_frame.hpp"

namespace gridmint::xlsx::write {

namespace {

// One attribute to replace (a present value) or drop (none); replaced ones come last.
struct AttributeReplacement {
    std::string_view name;
    // Any string, even an empty one, is written; only an absent value removes the attribute.
    std::optional<std::string> value;
};

// Attributes that match no replacement are copied in source order, then the present replacements
// are added in list order. With ref set to A1:C9, a tag holding ref="A1:C5" id="1" becomes id="1"
// ref="A1:C9". A replacement is added even when the source tag lacked that attribute.
WriteResult<void> rewrite_start_attributes(
    std::string& out, const PatchTag& tag, std::string_view part_name,
    std::initializer_list<AttributeReplacement> replacements) {
    GRIDMINT_TRY_BIND(builder, TagBuilder::begin(out, tag.name, part_name));
    // The tag is rebuilt from its parsed attributes, so one missing from that list would vanish
    // from the output.
    if (auto whole = check_whole_attribute_list(tag, part_name); !whole) return whole;
    for (const XmlAttribute& attribute : tag.attributes) {
        bool replaced = false;
        for (const AttributeReplacement& replacement : replacements)
            replaced |= attribute.name == replacement.name;
        if (!replaced) builder->copy(attribute);
    }
    for (const AttributeReplacement& replacement : replacements)
        if (replacement.value)
            if (auto added =
                    builder->add(replacement.name, *replacement.value, PatchEscape::XmlText);
                !added)
                return added;
    // Keeps the source's form: an open tag stays open because its end event is still to come and
    // is copied separately.
    builder->close(tag.empty);
    return {};
}

// A sort state whose start tag has been written and whose end is still to come. Conditions are
// paired with the model by order, so conditions_seen is both the next index and the total checked
// at the end.
struct OpenSortState {
    const workbook::SortState* model = nullptr;
    // 2 directly under the table, 3 inside autoFilter; the conditions are expected one level
    // deeper.
    std::uint64_t level = 0;
    std::size_t conditions_seen = 0;
};

struct PendingFormula {
    std::string text;
    // Stops the text from being written twice when content arrives in pieces: A&amp;B can come as
    // text, reference, text.
    bool written = false;
};

class TablePatch {
public:
    TablePatch(XmlPatchFrame& frame, const workbook::Table& table)
        : frame_(frame), table_(table), part_(frame.part_name()) {}
    WriteResult<std::string> run();

private:
    WriteResult<void> on_tag(const XmlEvent& event);
    WriteResult<void> on_end(const XmlEvent& event);
    WriteResult<const workbook::TableColumn*> find_model_column(const PatchTag& tag);
    void write_pending_text();

    // The frame and the table are borrowed and must outlive this object, as the pointers kept
    // below lead into the table.
    XmlPatchFrame& frame_;
    const workbook::Table& table_;
    std::string_view part_;

    bool root_seen_ = false;
    bool in_table_ = false;
    bool in_columns_ = false;
    bool in_auto_filter_ = false;
    // Non-null only between the start and end of a tableColumn, which is what lets a formula tag
    // find its model column.
    const workbook::TableColumn* current_column_ = nullptr;
    std::optional<OpenSortState> open_sort_state_;
    std::optional<PendingFormula> pending_formula_;
    std::set<std::uint32_t> seen_column_ids_;
};

WriteResult<std::string> TablePatch::run() {
    for (;;) {
        GRIDMINT_TRY_BIND(event, frame_.next());
        WriteResult<void> handled;
        switch (event->kind) {
            case XmlEventKind::Eof: {
                // The part must hold a table root and every model column. A column known only to
                // the model cannot be added here, so it is an error.
                if (!root_seen_) return std::unexpected(table_model_mismatch_error(part_));
                for (const workbook::TableColumn& column : table_.columns)
                    if (!seen_column_ids_.contains(column.id))
                        return std::unexpected(table_model_mismatch_error(part_));
                return frame_.finish();
            }
            case XmlEventKind::StartElement:
            case XmlEventKind::EmptyElement:
                handled = on_tag(*event);
                break;
            case XmlEventKind::EndElement:
                handled = on_end(*event);
                break;
            case XmlEventKind::Text:
            case XmlEventKind::CData:
            case XmlEventKind::Reference:
                if (pending_formula_) {
                    // The element's content, however it was split, becomes the model text.
                    if (!pending_formula_->written) write_pending_text();
                    break;
                }
                frame_.write(*event);
                break;
            default:
                frame_.write(*event);
                break;
        }
        if (!handled) return std::unexpected(handled.error());
    }
}

void TablePatch::write_pending_text() {
    append_predefined_entities(frame_.output(), pending_formula_->text);
    pending_formula_->written = true;
}

WriteResult<void> TablePatch::on_tag(const XmlEvent& event) {
    // Counts the element itself for start and empty tags alike, so the root is level 1 in both
    // forms.
    const std::uint64_t level = frame_.level();
    const bool start = event.kind == XmlEventKind::StartElement;
    const std::string_view local = local_name(event.name);
    std::string& out = frame_.output();
    // An element from another namespace is copied even if its local name matches, so extension
    // content is never mistaken for table structure.
    if (!frame_.in_main_namespace(event.name)) {
        frame_.write(event);
        return {};
    }
    const PatchTag tag = frame_.tag(event);
    if (local == "table" && level == 1) {
        if (auto written = rewrite_start_attributes(out, tag, part_,
                                                    {{"name", table_.name.text},
                                                     {"displayName", table_.display_name.text},
                                                     {"ref", range_reference_text(table_.range)}});
            !written)
            return written;
        root_seen_ = true;
        // An empty tag has no end event, so marking it as open would leave the flag set with
        // nothing to clear it.
        if (start) in_table_ = true;
        return {};
    }
    if (local == "tableColumns" && start && level == 2 && in_table_) {
        in_columns_ = true;
    } else if (local == "autoFilter" && level == 2 && in_table_) {
        // Stays absent when the model has no filter or its filter has no range; the tag is then
        // written without ref, but the element itself remains.
        std::optional<std::string> ref;
        if (table_.auto_filter && table_.auto_filter->has_ref)
            ref = range_reference_text(table_.auto_filter->range);
        if (auto written = rewrite_start_attributes(out, tag, part_, {{"ref", std::move(ref)}});
            !written)
            return written;
        if (start) in_auto_filter_ = true;
        return {};
    } else if (local == "sortState" &&
               ((level == 2 && in_table_) || (level == 3 && in_auto_filter_))) {
        const workbook::SortState* model = nullptr;
        if (level == 2 && table_.sort_state) model = &*table_.sort_state;
        if (level == 3 && table_.auto_filter && table_.auto_filter->sort_state)
            model = &*table_.auto_filter->sort_state;
        // A sort state the reader dropped (it did not fit the table) goes from the part too.
        if (!model) {
            // A start tag brings its content and end tag with it, which must go too; an empty tag
            // is already complete.
            if (start) frame_.skip_element();
            return {};
        }
        // An empty tag has no room for the conditions the model expects, and no end event at which
        // the shortfall would be noticed.
        if (!start && !model->conditions.empty())
            return std::unexpected(table_model_mismatch_error(part_));
        if (auto written = rewrite_start_attributes(out, tag, part_,
                                                    {{"ref", range_reference_text(model->range)}});
            !written)
            return written;
        if (start) open_sort_state_ = OpenSortState{model, level, 0};
        return {};
    } else if (local == "tableColumn" && level == 3 && in_columns_) {
        GRIDMINT_TRY_BIND(column, find_model_column(tag));
        seen_column_ids_.insert((*column)->id);
        if (auto written = rewrite_start_attributes(out, tag, part_, {{"name", (*column)->name}});
            !written)
            return written;
        if (start) current_column_ = *column;
        return {};
    } else if (local == "sortCondition" && open_sort_state_ &&
               level == open_sort_state_->level + 1) {
        OpenSortState& state = *open_sort_state_;
        // More conditions in the part than in the model; checking first also keeps the index below
        // in range.
        if (state.conditions_seen >= state.model->conditions.size())
            return std::unexpected(table_model_mismatch_error(part_));
        const workbook::SortCondition& condition = state.model->conditions[state.conditions_seen];
        if (auto written = rewrite_start_attributes(
                out, tag, part_, {{"ref", range_reference_text(condition.range)}});
            !written)
            return written;
        ++state.conditions_seen;
        return {};
    } else if ((local == "calculatedColumnFormula" || local == "totalsRowFormula") && start &&
               level == 4 && current_column_) {
        const auto& formula = local == "calculatedColumnFormula"
                                  ? current_column_->calculated_column_formula
                                  : current_column_->totals_row_formula;
        if (!formula) return std::unexpected(table_model_mismatch_error(part_));
        // The start tag is copied below; the model text follows at the first content event or,
        // failing that, at the end tag.
        pending_formula_ = PendingFormula{formula->text, false};
    }
    frame_.write(event);
    return {};
}

WriteResult<void> TablePatch::on_end(const XmlEvent& event) {
    const std::uint64_t depth = frame_.level();
    // An element without content produced no content event, so its text is written here, before
    // the end tag.
    if (pending_formula_ && depth == 4) {
        if (!pending_formula_->written) write_pending_text();
        pending_formula_.reset();
    }
    frame_.write(event);
    // Only the sort state's own end has its level, since its conditions close one deeper. Too few
    // conditions are caught here, too many already in on_tag().
    if (open_sort_state_ && open_sort_state_->level == depth) {
        if (open_sort_state_->conditions_seen != open_sort_state_->model->conditions.size())
            return std::unexpected(table_model_mismatch_error(part_));
        open_sort_state_.reset();
    }
    if (depth == 3) current_column_ = nullptr;
    if (depth == 2) in_columns_ = in_auto_filter_ = false;
    if (depth == 1) in_table_ = false;
    return {};
}

// Matches by id rather than by name, because the name is one of the values being replaced. A
// missing, malformed or unknown id is a mismatch.
WriteResult<const workbook::TableColumn*> TablePatch::find_model_column(const PatchTag& tag) {
    GRIDMINT_TRY_BIND(id_attribute, find_attribute(tag, "id", part_));
    if (!*id_attribute || reader::check_utf8((*id_attribute)->raw_value))
        return std::unexpected(table_model_mismatch_error(part_));
    auto id = reader::parse_u32((*id_attribute)->raw_value);
    if (!id) return std::unexpected(table_model_mismatch_error(part_));
    for (const workbook::TableColumn& column : table_.columns)
        if (column.id == *id) return &column;
    return std::unexpected(table_model_mismatch_error(part_));
}

}  // namespace

// Errors from opening the frame or from the pass are returned as they are, and no partial text is
// handed out.
WriteResult<std::string> patch_table_part(std::string_view source, std::string_view part_name,
                                          const workbook::Table& table,
                                          const XlsxWriteLimits& limits) {
    GRIDMINT_TRY_BIND(frame, XmlPatchFrame::open(source, part_name, PatchLimits::from(limits)));
    return TablePatch(*frame, table).run();
}

}  // namespace gridmint::xlsx::write
