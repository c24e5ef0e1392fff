import pytest

from gridmint import GridMintError, Workbook

REPORT_KEYS = [
    "contract_version", "base_revision", "result_revision", "base_fingerprint", "result_fingerprint",
    "input_sha256", "calculator_provider", "calculation_options", "base_calculation_reused",
    "base_execution_mode", "base_decision_reason", "candidate_requested_mode", "candidate_execution_mode",
    "candidate_decision_reason", "edit_receipt", "impact_coverage", "direct_affected_count",
    "transitive_affected_count", "conservative_affected_count", "base_evaluated_count",
    "candidate_evaluated_count", "parsed_formula_count", "function_iteration_count", "reference_cell_count",
    "preview_changed_count", "preview_removed_count", "introduced_issue_count", "resolved_issue_count",
    "changed_issue_count", "install_delta_count", "installed_calculation_revision",
    "installed_calculation_fingerprint", "installed_calculation_options",
    "install_delta_basis_differs_from_preview_base", "install_delta_basis_reasons", "detail_counts",
]


def error_of(call, *args, **kwargs):
    with pytest.raises(GridMintError) as caught:
        call(*args, **kwargs)
    return caught.value


def set_a1(value):
    return [{"kind": "set_value", "sheet": "Sheet1", "address": "A1", "value": {"kind": "number", "value": value}}]


@pytest.fixture
def wb():
    """A1 = 1, B1 = A1+1, C1 = B1*2, D1 = A1*10, calculated."""
    book = Workbook.create()
    book.set_number("Sheet1", "A1", 1)
    book.set_formula("Sheet1", "B1", "=A1+1")
    book.set_formula("Sheet1", "C1", "=B1*2")
    book.set_formula("Sheet1", "D1", "=A1*10")
    book.calculate()
    yield book
    book.close()


def revision(book):
    return book.changes_since()["deltas"][-1]["result_revision"]


def test_preview_page_and_commit(wb):
    base = revision(wb)
    feed = wb.changes_since()["deltas"]
    preview = wb.preview_changes(base, set_a1(5), mode="auto", today_serial=None)
    assert list(preview) == ["schema_version", "preview_id", "report"]
    assert preview["preview_id"] == 1
    report = preview["report"]
    assert list(report) == REPORT_KEYS
    assert report["base_revision"] == base
    assert report["result_revision"] == base + 1
    assert report["impact_coverage"] == "exact"
    assert report["detail_counts"] == {"affected": 3, "evaluated": 3, "preview_results": 3,
                                       "preview_issues": 0, "install_results": 3}
    # The session did not move: reads still see the old results.
    assert wb.read_range("Sheet1", "C1", "C1")["cells"][0]["calculated"]["value"]["value"] == 4.0

    page = wb.preview_changes_page(1, section="preview_results")
    assert page["section"] == "preview_results"
    assert page["total_count"] == 3
    assert page["next_cursor"] is None
    first = page["items"][0]
    assert first["kind"] == "preview_result"
    assert first["cell"] == {"sheet_id": 1, "sheet_name": "Sheet1", "address": "B1"}
    assert first["previous_result"]["value"]["value"] == 2.0
    assert first["result"]["value"]["value"] == 6.0

    commit = wb.commit_preview(1)
    assert list(commit) == ["schema_version", "edit", "calculation_delta", "base_fingerprint",
                            "result_fingerprint"]
    assert commit["edit"]["result_revision"] == report["result_revision"]
    assert commit["result_fingerprint"] == report["result_fingerprint"]
    deltas = wb.changes_since()["deltas"]
    assert len(deltas) == len(feed) + 1
    assert deltas[-1] == commit["calculation_delta"]
    assert deltas[-1]["cursor"] == feed[-1]["cursor"] + 1
    assert wb.read_range("Sheet1", "C1", "C1")["cells"][0]["calculated"]["value"]["value"] == 12.0
    assert error_of(wb.commit_preview, 1).code == "interop.preview.not_found"


def test_second_preview_replaces_first_and_discard_ends_it(wb):
    assert wb.preview_changes(revision(wb), set_a1(5))["preview_id"] == 1
    assert wb.preview_changes(revision(wb), set_a1(6))["preview_id"] == 2
    assert error_of(wb.preview_changes_page, 1, section="affected").code == "interop.preview.not_found"
    assert wb.discard_preview(2) is None
    failure = error_of(wb.discard_preview, 2)
    assert (failure.code, failure.kind) == ("interop.preview.not_found", "state")


def test_an_edit_after_the_preview_drops_it(wb):
    wb.preview_changes(revision(wb), set_a1(5))
    wb.set_number("Sheet1", "A1", 1)  # the value A1 holds: nothing moves, the preview stays
    wb.preview_changes_page(1, section="affected")
    wb.set_number("Sheet1", "A1", 2)
    assert error_of(wb.commit_preview, 1).code == "interop.preview.not_found"


def test_cursors_walk_a_section(wb):
    wb.preview_changes(revision(wb), set_a1(5))
    first = wb.preview_changes_page(1, section="evaluated", limit=2)
    assert [item["cell"]["address"] for item in first["items"]] == ["B1", "C1"]
    cursor = first["next_cursor"]
    assert cursor["preview_id"] == 1 and len(cursor["token"]) == 54
    second = wb.preview_changes_page(1, section="evaluated", cursor=cursor, limit=2)
    assert [item["cell"]["address"] for item in second["items"]] == ["D1"]
    assert second["next_cursor"] is None
    cases = [
        ({"section": "affected", "cursor": cursor}, "session.transaction_cursor_invalid"),
        ({"section": "evaluated", "cursor": {"preview_id": 1, "token": cursor["token"].upper()}},
         "session.transaction_cursor_invalid"),
        ({"section": "evaluated", "cursor": {"preview_id": 2, "token": cursor["token"]}},
         "interop.preview.cursor_invalid"),
        ({"section": "evaluated", "cursor": {"token": cursor["token"]}}, "interop.preview.cursor_invalid"),
        ({"section": "Evaluated"}, "interop.preview.section_invalid"),
        ({"section": "evaluated", "limit": True}, "interop.page.limit_invalid"),
    ]
    for arguments, code in cases:
        assert error_of(wb.preview_changes_page, 1, **arguments).code == code, arguments
    too_many = error_of(wb.preview_changes_page, 1, section="evaluated", limit=1001)
    # The service refuses the size before the transaction's own page check (which names both numbers).
    assert (too_many.code, too_many.details["detail"]) == ("interop.page.limit_exceeded", None)
    assert wb.preview_changes_page(1, section="evaluated", limit=1000)["next_cursor"] is None
    with pytest.raises(TypeError):
        wb.preview_changes_page(1)
    with pytest.raises(TypeError):
        wb.preview_changes_page(1, section=3)


def test_preview_arguments_in_their_order(wb):
    base = revision(wb)
    cases = [
        ((-1, set_a1(5)), {}, "interop.session.revision_or_cursor_invalid", None),
        ((base, [{"kind": "nope"}]), {}, "interop.change.payload_invalid", None),
        ((base, set_a1(5)), {"modes": "full"}, "interop.change.payload_invalid", "modes"),
        ((base, set_a1(5)), {"mode": None}, "interop.calculation.mode_invalid", None),
        ((base, set_a1(5)), {"today_serial": True, "arithmetic_semantics": 1},
         "interop.calculation.arithmetic_semantics_invalid", None),
        ((base, set_a1(5)), {"today_serial": True, "arithmetic_semantics": "x"}, "interop.value.number_invalid", None),
        ((base + 1, set_a1(5)), {}, "session.revision_mismatch", "expected=%d, current=%d" % (base + 1, base)),
        ((base, []), {}, "session.edit_batch_empty", None),
    ]
    for args, options, code, detail in cases:
        failure = error_of(wb.preview_changes, *args, **options)
        assert failure.code == code, (args, options)
        if detail is not None:
            assert failure.details["detail"] == detail
    # None of them published a preview or spent an id on one.
    assert wb.calculation_active() is False
    assert wb.preview_changes(expected_revision=base, changes=set_a1(5), mode="full")["preview_id"] == 1
    with pytest.raises(TypeError):
        wb.preview_changes(base)
    with pytest.raises(TypeError):
        wb.preview_changes(base, set_a1(5), expected_revision=base)


def test_closed_workbook_refuses_previews(wb):
    wb.preview_changes(revision(wb), set_a1(5))
    wb.close()
    for call, args in ((wb.preview_changes, (1, set_a1(5))), (wb.commit_preview, (1,)), (wb.discard_preview, (1,))):
        assert error_of(call, *args).code == "interop.session.closed"
