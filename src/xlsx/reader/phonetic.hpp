#pragma once

// Phonetic runs ("rPh") and phonetic properties ("phoneticPr") of one string item, a
// shared-string "si" or a cell's "is": the pending state while the item is read, the
// checks of each run and of the runs against the item's base text, and the per-item and
// workbook-wide phonetic limits. Run offsets are UTF-16 code units into the base text.

#include "workbook/presentation.hpp"
#include "workbook/validation_error.hpp"
#include "xlsx/reader/read_error.hpp"
#include "xlsx/reader/xml_read.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gridmint::xlsx::reader {

// The records are the model's presentation records.
using workbook::PhoneticAlignment;
using workbook::PhoneticAnnotation;
using workbook::PhoneticProperties;
using workbook::PhoneticRun;
using workbook::PhoneticType;
using workbook::SharedPhoneticAnnotation;

// Totals of one workbook read, shared by the shared-string part and every worksheet.
struct PhoneticCounters {
    std::uint64_t runs = 0;
    std::uint64_t text_bytes = 0;
    std::uint64_t annotated_cells = 0;
};

// The phonetic state of one string item while it is read.
struct PendingPhonetics {
    std::vector<PhoneticRun> runs;
    std::optional<PhoneticRun> run;  // the run in progress
    std::optional<PhoneticProperties> properties;
};

// "sb", "eb" and "fontId": required unsigned 32-bit decimals.
std::expected<std::uint32_t, XlsxReadError> parse_phonetic_offset(
    std::optional<std::string_view> text, const PartReadContext& context);

std::expected<void, XlsxReadError> begin_phonetic_run(PendingPhonetics& pending,
                                                      const AttributeList& attributes,
                                                      const PartReadContext& context);
std::expected<void, XlsxReadError> append_phonetic_text(PendingPhonetics& pending,
                                                        std::string_view text,
                                                        const PartReadContext& context);
std::expected<void, XlsxReadError> finish_phonetic_run(PendingPhonetics& pending,
                                                       const PartReadContext& context);

std::expected<PhoneticProperties, XlsxReadError> read_phonetic_properties(
    const AttributeList& attributes, std::uint32_t font_count, const PartReadContext& context);
std::expected<void, XlsxReadError> begin_phonetic_properties(PendingPhonetics& pending,
                                                             const AttributeList& attributes,
                                                             std::uint32_t font_count,
                                                             const PartReadContext& context);

struct FinishedPhonetics {
    SharedPhoneticAnnotation annotation;
    bool overlap = false;  // a run starts before the previous run's end
};

// Consumes the pending state; none when the item has neither runs nor properties.
std::expected<std::optional<FinishedPhonetics>, XlsxReadError> finish_phonetic_item(
    PendingPhonetics&& pending, std::string_view base_text, PhoneticCounters& counters,
    const PartReadContext& context);

// The overlap flag, or the first run that does not fit the base text.
std::expected<bool, workbook::WorkbookModelError> validate_phonetic_runs(
    std::string_view base_text, const std::vector<PhoneticRun>& runs);

}  // namespace gridmint::xlsx::reader
