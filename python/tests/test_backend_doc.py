# SPDX-License-Identifier: Apache-2.0
"""The python blocks of docs/backend.md, run in order in one namespace."""

from __future__ import annotations

import os
import re
import time

import pytest

BLOCK = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)


def _doc() -> str:
    here = os.path.dirname(os.path.abspath(__file__))
    for d in (os.environ.get("DEVCRYPT_DOCS"), os.path.join(here, "..", "..", "docs")):
        if d and os.path.exists(os.path.join(d, "backend.md")):
            return os.path.join(d, "backend.md")
    raise RuntimeError("docs/backend.md not found: set DEVCRYPT_DOCS to the docs directory")


def test_backend_doc_blocks_run(tmp_path, monkeypatch, store):
    with open(_doc()) as f:
        blocks = BLOCK.findall(f.read())
    assert blocks, "no python block in docs/backend.md"
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "__main__"}
    start = time.monotonic()
    for i, block in enumerate(blocks, 1):
        try:
            exec(compile(block, f"docs/backend.md block {i}", "exec"), namespace)
        except Exception as err:  # the block's own failure, with its number
            pytest.fail(f"docs/backend.md block {i} failed: {err!r}\n{block}")
    # The cluster example must stay within its CI budget.
    assert time.monotonic() - start < 120
