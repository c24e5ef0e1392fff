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
#include "base/sourced_error.hpp"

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

// Causes are kept behind the shared interface of base/sourced_error.hpp.
using WriteErrorCause = base::ErrorCause;
template <class E>
using WriteCauseOf = base::CauseOf<E>;
template <class E>
concept WriteCauseError = base::CauseError<E>;

// An operating-system I/O failure (errno as a std::error_code).
struct IoError {
    std::error_code code;
    std::string text() const { return code.message(); }
    static IoError from_errno(int value) {
        return {std::error_code(value, std::generic_category())};
    }
};

class XlsxWriteError : public base::SourcedError<XlsxWriteError, XlsxWriteErrorKind> {
public:
    XlsxWriteError(XlsxWriteErrorKind kind) : SourcedError(kind) {}  // NOLINT: implicit on purpose
    static XlsxWriteError create(XlsxWriteErrorKind kind) { return XlsxWriteError(kind); }
};

template <class T>
using WriteResult = std::expected<T, XlsxWriteError>;

// The detail of every limit failure: the key, ": ", the value, " > ", the limit, in plain
// decimal. The 128-bit form serves saturating totals that may pass 64 bits.
std::string limit_detail(std::string_view key, std::uint64_t value, std::uint64_t limit);
std::string limit_detail(std::string_view key, base::u128 value, std::uint64_t limit);

// Fails with ResourceLimitExceeded and the limit detail when `value` is greater than
// `limit`; a value equal to the limit passes.
WriteResult<void> check_write_limit(std::string_view key, std::uint64_t value, std::uint64_t limit);

}  // namespace gridmint::xlsx::write
