// libFuzzer target: a whole workbook through the pipeline. The input is a package given
// part by part (so that mutations change the XML the part readers see, not the ZIP
// framing whose checksums would refuse nearly every one), after the edit bytes:
//
//   <edit bytes>\n--part <name>\n<bytes of the part>\n--part <name>\n...
//
// The first edit byte chooses the save policy (odd: unavailable results are invalidated),
// the others the edits.
//
// The parts are stored into a ZIP archive and opened through every part reader; what opens
// is calculated, edited by a short batch the edit bytes choose, calculated again, saved by
// patching its package and written as a fresh package, and each saved package is opened
// again. Every step must end in a value or a typed error (an exception or a crash is a
// finding), and a package that saves must reopen.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_limits.hpp"
#include "interop/service/calculation.hpp"
#include "interop/service/edit.hpp"
#include "interop/service/save.hpp"
#include "interop/service/session_state.hpp"
#include "xlsx/write/canonical_package.hpp"
#include "xlsx/write/zip_writer.hpp"

namespace {

using namespace gridmint;
using namespace gridmint::interop;
using namespace gridmint::interop::service;

constexpr std::string_view kPartMarker = "\n--part ";

struct Input {
    std::string_view edits;
    std::vector<std::pair<std::string_view, std::string_view>> parts;
};

Input split(std::string_view data) {
    Input input;
    std::size_t at = data.find(kPartMarker);
    input.edits = data.substr(0, at);
    while (at != std::string_view::npos) {
        const std::size_t name_start = at + kPartMarker.size();
        const std::size_t name_end = data.find('\n', name_start);
        if (name_end == std::string_view::npos) break;
        const std::size_t next = data.find(kPartMarker, name_end);
        const std::string_view name = data.substr(name_start, name_end - name_start);
        const std::size_t body_end = next == std::string_view::npos ? data.size() : next;
        input.parts.emplace_back(name, data.substr(name_end + 1, body_end - name_end - 1));
        at = next;
    }
    return input;
}

std::optional<std::vector<unsigned char>> archive_of(const Input& input) {
    xlsx::write::ZipWriter zip;
    for (const auto& [name, bytes] : input.parts)
        if (!zip.write_entry(name, {}, bytes, 200)) return std::nullopt;
    auto finished = std::move(zip).finish();
    if (!finished) return std::nullopt;
    return std::move(*finished);
}

void must(bool condition) {
    if (!condition) std::abort();
}

bool calculate(SessionState& state) {
    auto plan = run_calculation(state, RecalculationMode::Auto, {});
    if (!plan) return false;
    plan->request.options.limits = fuzz::fuzz_limits();
    const std::uint64_t id = plan->request_id;
    auto run = run_calculation_plan(std::move(*plan));
    if (!run) {
        clear_finished_calculation(state, id);
        return false;
    }
    return install_calculation_for_summary(state, std::move(*run)).has_value();
}

// Reads the edit bytes one at a time; past their end every read is 0.
class EditBytes {
public:
    explicit EditBytes(std::string_view bytes) : bytes_(bytes) {}
    unsigned next() { return at_ < bytes_.size() ? static_cast<unsigned char>(bytes_[at_++]) : 0; }
    bool done() const { return at_ >= bytes_.size(); }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

constexpr std::string_view kFormulas[] = {
    "=A1*2",     "=SUM(A1:C3)", "=A1&\"x\"",           "=CHAR(7)&A2",    "=SEQUENCE(2,2)",
    "=B1:B3*10", "=1/0",        "=XLOOKUP(1,A:A,B:B)", "=LET(x,A1,x+1)", "=A1+Sheet2!A1",
};
constexpr std::string_view kTexts[] = {"x",
                                       "bell\x07",
                                       "_x0041_",
                                       "a\x01"
                                       "b",
                                       "\xEF\xBF\xBE",
                                       ""};

std::string address(EditBytes& edit) {
    std::string out(1, static_cast<char>('A' + edit.next() % 5));
    out += std::to_string(1 + edit.next() % 6);
    return out;
}

// At most eight edits, each of which either applies or fails with a typed error.
void edit_workbook(SessionState& state, EditBytes& edit) {
    for (int i = 0; i < 8 && !edit.done(); ++i) {
        const auto& sheets = state.session.draft.workbook->sheets();
        const std::string sheet = sheets[edit.next() % sheets.size()].name();
        switch (edit.next() % 7) {
            case 0:
                (void)edit::set_cell_value(state, sheet, address(edit),
                                           WritableCellValueDto{CellValueDto::Number{
                                               static_cast<double>(edit.next()) - 100}});
                break;
            case 1:
                (void)edit::set_cell_value(state, sheet, address(edit),
                                           WritableCellValueDto{CellValueDto::Text{std::string(
                                               kTexts[edit.next() % std::size(kTexts)])}});
                break;
            case 2:
                (void)edit::set_formula(state, sheet, address(edit),
                                        std::string(kFormulas[edit.next() % std::size(kFormulas)]),
                                        std::nullopt);
                break;
            case 3:
                (void)edit::clear_cell(state, sheet, address(edit));
                break;
            case 4:
                (void)edit::add_sheet(state, "Sheet" + std::to_string(2 + edit.next() % 3));
                break;
            case 5:
                (void)edit::rename_sheet(state, sheet, "R" + std::to_string(edit.next() % 3));
                break;
            default:
                (void)edit::set_cell_value(
                    state, sheet, address(edit),
                    WritableCellValueDto{CellValueDto::Logical{edit.next() % 2 == 1}});
                break;
        }
    }
}

void must_reopen(std::span<const unsigned char> bytes) {
    // Under the limits a later open uses, as the writer's own verification reads it.
    must(open_workbook_bytes(bytes, service_read_limits().max_archive_bytes).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Input input = split(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto archive = archive_of(input);
    if (!archive) return 0;
    auto opened = open_workbook_bytes(*archive, 1 << 22);
    if (!opened) return 0;
    SessionState& state = *opened;
    if (!calculate(state)) return 0;
    EditBytes edit(input.edits);
    const bool invalidate = edit.next() % 2 == 1;
    edit_workbook(state, edit);
    if (!calculate(state)) return 0;

    if (auto patched = package_to_bytes(state, invalidate, false)) must_reopen(patched->bytes);

    xlsx::write::XlsxWriteOptions options;
    options.limits = service_write_limits();
    options.policy = invalidate ? xlsx::write::WritePolicy::InvalidateUnavailable
                                : xlsx::write::WritePolicy::RequireComplete;
    const auto& draft = state.session.draft;
    if (auto fresh = xlsx::write::write_canonical_package(
            {*draft.workbook, draft.presentation.sheets, draft.presentation.revision,
             *state.session.installed_calculation},
            options))
        must_reopen(fresh->bytes);
    return 0;
}
