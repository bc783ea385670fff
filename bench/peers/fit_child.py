"""One fit in a fresh process, for wall time and peak memory.

Usage: fit_child.py SYSTEM CORPUS_DIR K (usual | sweeps N | passes N)
Prints one JSON object on its last line of standard output.

Memory: rss_imports is the resident size once the libraries are imported.  The
system's input is then built (korrin loads its binary corpus file; the peers get
the same documents in the form their API takes), the harness's own arrays are
released, and the kernel's peak-RSS mark is reset (/proc/self/clear_refs).  The
peak reported is the highest resident size during the fit itself, so it holds the
library's input, its model and its working memory, but not the harness's copies.
train_bytes = peak - rss_imports.
"""
import gc
import json
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import systems  # noqa: E402


def status(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def main() -> None:
    system, corpus_dir, k, mode = sys.argv[1], Path(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    count = int(sys.argv[5]) if len(sys.argv) > 5 else None
    if systems.is_korrin(system):
        import _korrin  # noqa: F401
    elif system.startswith("tomotopy"):
        import tomotopy  # noqa: F401
    elif system == "lda":
        import lda  # noqa: F401
    elif system == "gensim":
        import gensim.models  # noqa: F401
    else:
        import sklearn.decomposition  # noqa: F401
    gc.collect()
    rss_imports = status("VmRSS")

    start = time.perf_counter()
    if systems.is_korrin(system):
        data = systems.Data(corpus_dir, [], np.zeros(1, np.int64), np.zeros(0, np.int32))
        tokens = json.loads((corpus_dir / "meta.json").read_text())["total_tokens"]
    else:
        data = systems.load(corpus_dir)
        tokens = data.num_tokens
    prep = systems.Prepared(system, data, k)
    if not systems.is_korrin(system):
        # the fit only needs what Prepared built
        data.doc_ptr = data.tokens = None
    prep_s = time.perf_counter() - start
    gc.collect()
    rss_before = status("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")

    # A fit of a given length is a short one for memory: nothing but sweeps or passes.
    kw = {"usual": dict(usual=True), "sweeps": dict(sweeps=count, pure=True),
          "passes": dict(passes=count, pure=True)}[mode]
    _, seconds = systems.fit(system, prep, k, **kw)
    peak = status("VmHWM")
    print(json.dumps(dict(system=system, k=k, mode=mode, count=count, tokens=tokens,
                          wall_s=seconds, prep_s=prep_s, rss_imports=rss_imports,
                          rss_before_fit=rss_before, peak_rss=peak,
                          train_bytes=peak - rss_imports,
                          bytes_per_token=(peak - rss_imports) / tokens)))


if __name__ == "__main__":
    main()
