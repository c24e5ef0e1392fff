#pragma once

// The one error of XLSX writing, from the save entry down to the file replacement: one of
// fifteen kinds with a stable dotted code and a fixed message, an optional detail, an
// optional source id (the package part concerned) and an optional lower-layer cause kept
// for diagnosis only. Its text form is the message, then ": " and the detail.

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/error_kinds.hpp"
#include "base/int128.hpp"

namespace gridmint::xlsx::write {

// The kind number is the index into this list; the service looks codes and messages up
// by it, so the order is fixed.
#define GRIDMINT_XLSX_WRITE_ERRORS(X)                                                           \
    X(Io, "xlsx.write.io", "failed to write XLSX output")                                       \
    X(InvalidPackagePlan, "xlsx.write.invalid_package_plan", "invalid XLSX package write plan") \
    X(SourceIdentityMismatch, "xlsx.write.source_identity_mismatch",                            \
      "write plan does not belong to the supplied source package")                              \
    X(StaleSemanticRevision, "xlsx.write.stale_semantic_revision",                              \
      "calculation was produced for an older workbook revision")                                \
    X(IncompleteCalculation, "xlsx.write.incomplete_calculation",                               \
      "calculation is incomplete under the selected write policy")                              \
    X(UnsupportedResultMaterialization, "xlsx.write.unsupported_result_materialization",        \
      "calculation result cannot be represented by the XLSX writer")                            \
    X(OutputKindMismatch, "xlsx.write.output_kind_mismatch",                                    \
      "output extension or package kind is incompatible with preserved content")                \
    X(UnsupportedPreservation, "xlsx.write.unsupported_preservation",                           \
      "required package content cannot be preserved safely")                                    \
    X(ConflictingPartOperation, "xlsx.write.conflicting_part_operation",                        \
      "multiple write operations target the same package part")                                 \
    X(DanglingRelationship, "xlsx.write.dangling_relationship",                                 \
      "generated package relationship does not resolve to a valid target")                      \
    X(InvalidGeneratedXml, "xlsx.write.invalid_generated_xml", "generated XLSX XML is invalid") \
    X(DestinationExists, "xlsx.write.destination_exists", "destination already exists")         \
    X(AtomicReplaceFailed, "xlsx.write.atomic_replace_failed",                                  \
      "atomic destination replacement failed")                                                  \
    X(ResourceLimitExceeded, "xlsx.write.resource_limit_exceeded",                              \
      "XLSX write resource limit exceeded")                                                     \
    X(OutputVerificationFailed, "xlsx.write.output_verification_failed",                        \
      "written XLSX output failed verification")

GRIDMINT_ERROR_KINDS(XlsxWriteErrorKind, GRIDMINT_XLSX_WRITE_ERRORS)

// An owned, type-erased lower-layer error; immutable once boxed, so errors that carry one
// copy cheaply by sharing it.
class WriteErrorCause {
public:
    virtual ~WriteErrorCause() = default;
    virtual std::string text() const = 0;
};

// What a cause type offers: a text form.
template <class E>
concept WriteCauseError = std::move_constructible<E> && requires(const E& e) {
    { e.text() } -> std::convertible_to<std::string>;
};

template <WriteCauseError E>
class WriteCauseOf final : public WriteErrorCause {
public:
    explicit WriteCauseOf(E value) : value_(std::move(value)) {}
    std::string text() const override { return value_.text(); }
    const E& value() const { return value_; }

private:
    E value_;
};

// An operating-system I/O failure (errno as a std::error_code).
struct IoError {
    std::error_code code;
    std::string text() const { return code.message(); }
    static IoError from_errno(int value) {
        return {std::error_code(value, std::generic_category())};
    }
};

class XlsxWriteError {
public:
    XlsxWriteError(XlsxWriteErrorKind kind) : kind_(kind) {}  // NOLINT: implicit on purpose
    static XlsxWriteError create(XlsxWriteErrorKind kind) { return XlsxWriteError(kind); }

    // Each setter replaces an earlier value. An empty detail still counts as present.
    XlsxWriteError with_detail(std::string detail) && {
        detail_ = std::move(detail);
        return std::move(*this);
    }
    XlsxWriteError with_detail(std::string_view detail) && {
        return std::move(*this).with_detail(std::string(detail));
    }
    XlsxWriteError with_detail(const char* detail) && {
        return std::move(*this).with_detail(std::string(detail));
    }
    XlsxWriteError with_source_id(std::string source_id) && {
        source_id_ = std::move(source_id);
        return std::move(*this);
    }
    XlsxWriteError with_source_id(std::string_view source_id) && {
        return std::move(*this).with_source_id(std::string(source_id));
    }
    XlsxWriteError with_source_id(const char* source_id) && {
        return std::move(*this).with_source_id(std::string(source_id));
    }
    template <WriteCauseError E>
    XlsxWriteError with_cause(E cause) && {
        cause_ = std::make_shared<const WriteCauseOf<E>>(std::move(cause));
        return std::move(*this);
    }

    XlsxWriteErrorKind kind() const { return kind_; }
    std::string_view code() const { return base::error_code(kind_); }
    std::string_view message() const { return base::error_message(kind_); }
    const std::optional<std::string>& detail() const { return detail_; }
    const std::optional<std::string>& source_id() const { return source_id_; }
    const WriteErrorCause* cause() const { return cause_.get(); }

    // The cause as its concrete type, or null when there is none or it has another type.
    template <class E>
    const E* cause_as() const {
        auto* holder = dynamic_cast<const WriteCauseOf<E>*>(cause_.get());
        return holder ? &holder->value() : nullptr;
    }

    // The message, then ": " and the detail when one is present; neither the source id
    // nor the cause is shown.
    std::string text() const;

private:
    XlsxWriteErrorKind kind_;
    std::optional<std::string> detail_;
    std::optional<std::string> source_id_;
    std::shared_ptr<const WriteErrorCause> cause_;
};

template <class T>
using WriteResult = std::expected<T, XlsxWriteError>;

// The detail of every limit failure: the key, ": ", the value, " > ", the limit, in plain
// decimal. The 128-bit form serves saturating totals that may pass 64 bits.
std::string limit_detail(std::string_view key, std::uint64_t value, std::uint64_t limit);
std::string limit_detail(std::string_view key, base::u128 value, std::uint64_t limit);

// Fails with ResourceLimitExceeded and the limit detail when `value` is greater than
// `limit`; a value equal to the limit passes.
WriteResult<void> check_write_limit(std::string_view key, std::uint64_t value,
                                    std::uint64_t limit);

}  // namespace gridmint::xlsx::write
