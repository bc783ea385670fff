"""korrin against peer topic-model libraries, side by side in one run.

    python bench/peers/bench.py [--small] [--out bench/results] [--data build/bench-data]
                                [--only MEASURE ...] [--systems SYSTEM ...]

Run through `make bench-peers` (see the README, "Performance").  Measures:

  throughput  Gibbs token updates per second per sweep at K = 20, 100, 500, single thread
              except "tomotopy (default workers)" and korrin's parallel and blocked samplers
              on 2 threads (both also run on 1 thread): over a few sweeps soon after the random
              start, and over sweeps 2 to 100 of a 100-sweep fit, which also covers the
              regime a fit of hundreds of sweeps spends most of its time in; variational
              passes reported apart.
  fit         wall time and peak RSS of a fit in a fresh process: the libraries' usual
              settings on Reuters, and a short fit on the synthetic corpus for memory at scale.
  quality     held-out per-token log-likelihood (one estimator for all, metrics.py) and
              UMass coherence after fits given the same wall-time budget.
  schedule    korrin's sequential, parallel and blocked samplers after the same training schedule
              (the default one, or one scaled down on the largest corpus): held-out
              log-likelihood and wall time.
  build       raw text to counts, MB/s: korrin's Corpus.from_text_file, scikit-learn's
              CountVectorizer, gensim's simple_preprocess + Dictionary.

Every figure is also given as a ratio to korrin's figure from the same run.  Results go
to OUT/peers.json, OUT/peers.csv, OUT/peers.md and OUT/peers.png.
"""
from __future__ import annotations

import argparse
import csv
import gc
import json
import os
import platform
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import corpora  # noqa: E402
import metrics  # noqa: E402
import systems  # noqa: E402

CORPORA = ["kjv", "linuxdoc", "reuters", "synthetic"]
MEASURES = ["throughput", "fit", "quality", "schedule", "build"]

# Settings of the full run, planned to finish within the half hour on 2 cores, and of the
# small run used to check the harness.
FULL = dict(
    # Per corpus: topic counts for the Gibbs samplers and for the variational methods,
    # warm-up and timed sweeps, and systems left out.  On the synthetic corpus lda's
    # sweeps (see "fit") and one variational pass take minutes each.
    # "long": Gibbs throughput over sweeps 2 to 100 of one fit at the target K, for the
    # single-thread samplers.  The window is most of the fit, so the difference of two
    # fits that korrin and lda are timed by is not lost in their run-to-run noise.
    throughput={
        "kjv": dict(ks=[20, 100, 500], vb_ks=[20, 100], warmup=5, timed=10,
                    long=dict(ks=[100, 500], warmup=1, timed=99)),
        "reuters": dict(ks=[20, 100, 500], vb_ks=[20, 100, 500], warmup=10, timed=10,
                        long=dict(ks=[100, 500], warmup=1, timed=99)),
        "linuxdoc": dict(ks=[20, 100, 500], vb_ks=[], warmup=3, timed=5,
                         long=dict(ks=[100, 500], warmup=1, timed=99)),
        "synthetic": dict(ks=[100], vb_ks=[], warmup=1, timed=1, skip=["lda"]),
    },
    cap_s=90.0,  # a cell predicted to take longer than this is skipped and says so
    long_cap_s=150.0,  # the same for the long window
    # Short windows are timed twice (the shorter time kept) when that is predicted to
    # take at most this long.
    repeat_below_s=15.0,
    # (corpus, K, "usual" settings or a short fit of (Gibbs sweeps, variational passes))
    fits=[("reuters", 20, "usual", None), ("synthetic", 100, "short", (2, 1))],
    fit_cap_s=150.0,
    quality=[("reuters", 20, 5.0), ("kjv", 100, 10.0), ("linuxdoc", 100, 15.0)],
    # korrin's two samplers after the same schedule: (corpus, K, sweeps in all); 1125 is
    # the default schedule, fewer sweeps scale it down (systems.korrin_schedule).
    schedule=[("reuters", 20, 1125), ("kjv", 100, 1125), ("linuxdoc", 100, 1125),
              ("synthetic", 100, 100)],
    build=["kjv", "linuxdoc"],
    build_repeats=2,
)
SMALL = dict(
    throughput={
        "kjv": dict(ks=[20, 100, 500], vb_ks=[20, 100], warmup=3, timed=3,
                    long=dict(ks=[100], warmup=1, timed=19)),
        "reuters": dict(ks=[20, 100], vb_ks=[20, 100], warmup=3, timed=3),
        "linuxdoc": dict(ks=[100], vb_ks=[], warmup=2, timed=2),
        "synthetic": dict(ks=[100], vb_ks=[], warmup=1, timed=1, skip=["lda"]),
    },
    cap_s=20.0,
    long_cap_s=20.0,
    repeat_below_s=3.0,
    fits=[("reuters", 20, "usual", None), ("synthetic", 100, "short", (2, 1))],
    fit_cap_s=30.0,
    quality=[("reuters", 20, 2.0), ("kjv", 100, 2.0)],
    schedule=[("reuters", 20, 50), ("kjv", 100, 20)],
    build=["kjv", "linuxdoc"],
    build_repeats=1,
)

HIGHER, LOWER = "higher", "lower"
# How a row is set against korrin's: "ratio" is system / korrin; for the held-out
# log-likelihood it is the ratio of held-out perplexities, exp(korrin LL - system LL),
# above 1 when the system predicts worse; UMass coherence is a mean of logarithms, so
# it gets the difference system - korrin.
COMPARISON = {"heldout_ll_per_token": "perplexity ratio", "heldout_ll_schedule": "perplexity ratio",
              "umass_top10": "difference"}
BUILDERS = ["korrin", "sklearn-vectorizer", "gensim-dictionary"]
systems.LABELS.update({"sklearn-vectorizer": "sklearn CountVectorizer",
                       "gensim-dictionary": "gensim simple_preprocess + Dictionary"})


class Results:
    def __init__(self):
        self.rows: list[dict] = []

    def add(self, measure, corpus, k, system, value, unit, better, **detail):
        row = dict(measure=measure, corpus=corpus, k=k, system=system, value=value, unit=unit,
                   better=better, **detail)
        self.rows.append(row)
        shown = "-" if value is None else f"{value:.4g}"
        extra = detail.get("skipped") or ""
        print(f"    {measure:<22} {corpus:<10} K={k!s:<4} {systems.LABELS.get(system, system):<28}"
              f" {shown:>12} {unit} {extra}", flush=True)

    def ratios(self, reference: dict[str, str] | None = None):
        """Each row against korrin's row of the same measure, corpus and K (see COMPARISON)."""
        reference = reference or {}
        base = {}
        for r in self.rows:
            if r["system"] == "korrin" and r["value"] is not None:
                base[(r["measure"], r["corpus"], r["k"])] = r["value"]
        for r in self.rows:
            ref = reference.get(r["measure"], r["measure"])
            b = base.get((ref, r["corpus"], r["k"]))
            kind = COMPARISON.get(r["measure"], "ratio")
            r["comparison"] = kind
            if b is None or r["value"] is None:
                r["vs_korrin"] = None
            elif kind == "perplexity ratio":
                r["vs_korrin"] = float(np.exp(b - r["value"]))
            elif kind == "difference":
                r["vs_korrin"] = r["value"] - b
            else:
                r["vs_korrin"] = None if b == 0 else r["value"] / b


# --------------------------------------------------------------------------


GIBBS_UNIT = "token updates/s per sweep"
LONG = "gibbs_tokens_per_s_long"
LONG_SYSTEMS = ["korrin", "korrin-par1", "korrin-par2", "korrin-blk1", "korrin-blk2", "tomotopy-1",
                "lda"]


def gibbs_sweeps_run(system, warmup, timed) -> int:
    """Sweeps a throughput cell runs: tomotopy continues its warm-up model, the others fit
    warm-up and warm-up + timed sweeps from the start."""
    return warmup + timed if system.startswith("tomotopy") else 2 * warmup + timed


def predicted_s(res: Results, system, k, token_steps) -> float | None:
    rate = best_rate(res, system, k)
    return None if rate is None else token_steps / rate


def skip_cell(res: Results, system, k, token_steps, cfg, corpus, measure=None,
              cap_s=None) -> bool:
    """Skips a throughput cell whose estimated time is over the cap, and says so."""
    cap_s = cfg["cap_s"] if cap_s is None else cap_s
    predicted = predicted_s(res, system, k, token_steps)
    if predicted is None or predicted <= cap_s:
        return False
    gibbs = system in systems.GIBBS
    measure = measure or ("gibbs_tokens_per_s" if gibbs else "vb_tokens_per_s_per_pass")
    res.add(measure, corpus, k, system,
            None, GIBBS_UNIT if gibbs else "tokens/s per variational pass",
            HIGHER, skipped=f"not run: predicted {predicted:.0f} s > {cap_s:.0f} s")
    return True


def run_throughput(cfg, dirs, res: Results):
    print("== Gibbs throughput (token updates/s per sweep) and variational passes", flush=True)
    for name, c in cfg["throughput"].items():
        data = systems.load(dirs[name])
        warmup, timed, skip = c["warmup"], c["timed"], c.get("skip", [])
        for k in c["ks"]:
            for system in systems.GIBBS:
                if system in skip:
                    continue
                steps = data.num_tokens * gibbs_sweeps_run(system, warmup, timed)
                if skip_cell(res, system, k, steps, cfg, name):
                    continue
                predicted = predicted_s(res, system, k, steps)
                repeats = 2 if predicted is None or predicted <= cfg["repeat_below_s"] else 1
                r = systems.gibbs_throughput(system, data, k, warmup, timed, cfg["cap_s"],
                                             repeats=repeats)
                res.add("gibbs_tokens_per_s", name, k, system, r.pop("value", None),
                        GIBBS_UNIT, HIGHER, **r)
                gc.collect()
            if k not in c["vb_ks"]:
                continue
            for system in systems.VARIATIONAL:
                if skip_cell(res, system, k, data.num_tokens * 3, cfg, name):
                    continue
                r = systems.variational_throughput(system, data, k, cfg["cap_s"])
                res.add("vb_tokens_per_s_per_pass", name, k, system, r.pop("value", None),
                        "tokens/s per variational pass", HIGHER, **r)
                gc.collect()
        long_cfg = c.get("long")
        if not long_cfg:
            continue
        warmup, timed = long_cfg["warmup"], long_cfg["timed"]
        for k in long_cfg["ks"]:
            for system in LONG_SYSTEMS:
                if system in skip:
                    continue
                steps = data.num_tokens * gibbs_sweeps_run(system, warmup, timed)
                if skip_cell(res, system, k, steps, cfg, name, measure=LONG,
                             cap_s=cfg["long_cap_s"]):
                    continue
                # The cap was applied above, on the first sweeps' rate.
                r = systems.gibbs_throughput(system, data, k, warmup, timed, float("inf"))
                res.add(LONG, name, k, system, r.pop("value", None), GIBBS_UNIT, HIGHER, **r)
                gc.collect()


def run_fits(cfg, dirs, res: Results, python: str):
    print("== Fits in fresh processes: wall time and peak RSS", flush=True)
    for name, k, mode, counts in cfg["fits"]:
        for system in systems.ALL:
            if mode == "usual":
                args = ["usual"]
                setting = "usual settings"
            else:
                gibbs_sweeps, vb_passes = counts
                if system in systems.GIBBS:
                    args, setting = ["sweeps", str(gibbs_sweeps)], f"{gibbs_sweeps} sweeps"
                else:
                    args, setting = ["passes", str(vb_passes)], f"{vb_passes} pass(es)"
            predicted = predict_fit_s(res, system, k, corpora.meta(dirs[name])["total_tokens"],
                                      args)
            if predicted is not None and predicted > cfg["fit_cap_s"]:
                res.add("fit_wall_s", name, k, system, None, "s", LOWER, setting=setting,
                        skipped=f"not run: predicted {predicted:.0f} s > {cfg['fit_cap_s']:.0f} s")
                continue
            cmd = [python, str(HERE / "fit_child.py"), system, str(dirs[name]), str(k)] + args
            proc = subprocess.run(cmd, capture_output=True, text=True)
            if proc.returncode != 0:
                print(proc.stderr[-2000:], file=sys.stderr)
                res.add("fit_wall_s", name, k, system, None, "s", LOWER, setting=setting,
                        skipped=f"failed (exit {proc.returncode})")
                continue
            out = json.loads(proc.stdout.strip().splitlines()[-1])
            detail = dict(setting=setting, fit=mode, peak_rss=out["peak_rss"],
                          rss_imports=out["rss_imports"], tokens=out["tokens"])
            res.add("fit_wall_s", name, k, system, out["wall_s"], "s", LOWER, **detail)
            res.add("fit_peak_rss_mb", name, k, system, out["peak_rss"] / 2**20, "MiB", LOWER,
                    **detail)
            res.add("fit_bytes_per_token", name, k, system, out["bytes_per_token"],
                    "bytes/token (peak - RSS after imports)", LOWER, **detail)


def best_rate(res: Results, system, k) -> float | None:
    """The lowest measured tokens/s of `system` at K over all corpora, for predicting how
    long a run on another corpus takes: rates differ several-fold between corpora (a
    variational pass over long documents is far cheaper per token), and the highest one
    let fits of several minutes through.  When K itself was not measured, the lowest at
    any K.  None if the system was not measured at all."""
    measure = "gibbs_tokens_per_s" if system in systems.GIBBS else "vb_tokens_per_s_per_pass"
    rows = [r for r in res.rows if r["measure"] == measure and r["system"] == system
            and r["value"]]
    at_k = [r["value"] for r in rows if r["k"] == k]
    rates = at_k or [r["value"] for r in rows]
    return min(rates) if rates else None


def predict_fit_s(res: Results, system, k, tokens, args) -> float | None:
    """An estimate of a fit's duration, to skip fits that cannot fit the plan."""
    rate = best_rate(res, system, k)
    if rate is None:
        return None
    if args[0] == "usual":
        steps = {"korrin": 1125, "korrin-par1": 1125, "korrin-par2": 1125, "korrin-blk1": 1125,
                 "korrin-blk2": 1125, "tomotopy-1": 1000, "tomotopy": 1000, "lda": 2000,
                 "gensim": 1, "sklearn": 10}[system]
    else:
        steps = int(args[1])
    return steps * tokens / rate


def seconds_per_step(res: Results, system, corpus, k, data) -> float | None:
    """Seconds per Gibbs sweep or variational pass from the throughput rows, if measured;
    for a Gibbs sampler the long window's rate first, the one nearer a whole fit's."""
    measures = [LONG, "gibbs_tokens_per_s"] if system in systems.GIBBS \
        else ["vb_tokens_per_s_per_pass"]
    for measure in measures:
        for r in res.rows:
            if (r["measure"], r["corpus"], r["k"], r["system"]) == (measure, corpus, k, system) \
                    and r["value"]:
                return data.num_tokens / r["value"]
    rate = best_rate(res, system, k)
    return None if rate is None else data.num_tokens / rate


MAX_STEPS = 20000  # sweeps or passes of one quality fit, whatever the estimate says


def quality_fit(system, prep, k, n):
    if system in systems.GIBBS:
        return systems.fit(system, prep, k, sweeps=n)
    return systems.fit(system, prep, k, passes=n)


def run_quality(cfg, dirs, res: Results):
    print("== Quality at equal wall time", flush=True)
    for name, k, budget in cfg["quality"]:
        data = systems.load(dirs[name])
        held = corpora.load_heldout(dirs[name])
        for system in systems.ALL:
            prep = systems.Prepared(system, data)
            step = seconds_per_step(res, system, name, k, data)
            n = 1 if step is None else min(MAX_STEPS, max(1, int(budget / step)))
            model, wall = quality_fit(system, prep, k, n)
            # Up to three corrections while the fit misses the budget by more than 15 %:
            # without throughput rows the first estimate is a single sweep or pass, whose
            # time is mostly set-up.
            for _ in range(3):
                n2 = min(MAX_STEPS, max(1, int(n * budget / wall)))
                if abs(wall - budget) <= 0.15 * budget or n2 == n:
                    break
                del model
                n = n2
                model, wall = quality_fit(system, prep, k, n)
            setting = f"{n} sweeps" if system in systems.GIBBS else f"{n} passes"
            phi = systems.topic_word(system, model, data)
            detail = dict(setting=setting, budget_s=budget, wall_s=wall)
            ll = metrics.heldout_loglik(phi, *held)
            res.add("heldout_ll_per_token", name, k, system, ll, "nats/token", HIGHER, **detail)
            res.add("umass_top10", name, k, system, metrics.umass(phi, data.doc_ptr, data.tokens),
                    "mean UMass over pairs", HIGHER, **detail)
            res.add("quality_wall_s", name, k, system, wall, "s", LOWER, **detail)
            del model, prep
            gc.collect()


def run_schedule(cfg, dirs, res: Results, seeds: int = 1):
    """korrin's sequential, parallel and blocked samplers after the same training
    schedule: the held-out log-likelihood of each (the other chains must match the
    sequential one's quality, not its bits) and the wall time of the fit.  With several
    seeds every sampler is fitted once per seed and a summary gives each sampler's mean
    and range, so a difference can be set against the spread of the seeds."""
    print("== korrin's samplers after the same schedule", flush=True)
    for name, k, sweeps in cfg["schedule"]:
        data = systems.load(dirs[name])
        held = corpora.load_heldout(dirs[name])
        # The parallel and blocked samplers give the same model on any number of
        # threads: the quality of each is measured once, on the most threads run.
        parallel = [s for s in systems.GIBBS if s.startswith("korrin-par")][-1:]
        blocked = [s for s in systems.GIBBS if s.startswith("korrin-blk")][-1:]
        chains = [s for s in systems.GIBBS if s == "korrin"] + parallel + blocked
        lls: dict[str, list[float]] = {s: [] for s in chains}
        for seed in range(systems.SEED, systems.SEED + seeds):
            for system in chains:
                prep = systems.Prepared(system, data)
                model, wall = systems.fit(system, prep, k, sweeps=sweeps, seed=seed)
                phi = systems.topic_word(system, model, data)
                setting = ("default schedule" if sweeps >= 1125
                           else f"schedule scaled to {sweeps} sweeps")
                detail = dict(setting=setting, sweeps=sweeps, wall_s=wall)
                if seeds > 1:
                    detail["seed"] = seed
                ll = metrics.heldout_loglik(phi, *held)
                lls[system].append(ll)
                res.add("heldout_ll_schedule", name, k, system, ll, "nats/token", HIGHER,
                        **detail)
                res.add("schedule_wall_s", name, k, system, wall, "s", LOWER, **detail)
                del model, prep
                gc.collect()
        if seeds > 1:
            for system, values in lls.items():
                mean = float(np.mean(values))
                base = float(np.mean(lls[chains[0]]))
                print(f"    summary {name:<10} K={k:<4} {systems.LABELS.get(system, system):<28}"
                      f" mean {mean:.4f}  range [{min(values):.4f}, {max(values):.4f}]"
                      f"  vs {chains[0]} {100 * (mean - base) / abs(base):+.2f} %", flush=True)


# --------------------------------------------------------------------------
# Corpus building

# scikit-learn's token pattern for korrin's default token rule: a letter, then letters or
# the joiners - ' U+2019 . U+00B7, ending with a letter; [^\W\d_] is a letter in Python's re.
SKLEARN_TOKEN_PATTERN = r"[^\W\d_](?:[-'\u2019.\u00b7]|[^\W\d_])*[^\W\d_]"


def read_lines(path: Path, id_field: bool) -> list[str]:
    with open(path, encoding="utf-8") as f:
        lines = [line.strip() for line in f]
    lines = [line for line in lines if line]
    if id_field:
        lines = [line.split(None, 1)[1] if " " in line else line for line in lines]
    return lines


def build_korrin(path: Path, id_field: bool):
    from _korrin import Corpus

    c = Corpus.from_text_file(str(path), stopwords=corpora.stopwords(),
                              min_doc_freq=corpora.MIN_DOC_FREQ,
                              max_doc_fraction=corpora.MAX_DOC_FRACTION, id_field=id_field)
    return c.num_docs, c.num_types, c.total_tokens


def build_sklearn(path: Path, id_field: bool):
    from sklearn.feature_extraction.text import CountVectorizer

    v = CountVectorizer(token_pattern=SKLEARN_TOKEN_PATTERN, lowercase=True,
                        stop_words=corpora.stopwords(), min_df=corpora.MIN_DOC_FREQ,
                        max_df=corpora.MAX_DOC_FRACTION)
    x = v.fit_transform(read_lines(path, id_field))
    return x.shape[0], x.shape[1], int(x.sum())


def build_gensim(path: Path, id_field: bool):
    from gensim.corpora import Dictionary
    from gensim.utils import simple_preprocess

    stop = frozenset(corpora.stopwords())
    docs = [[w for w in simple_preprocess(line) if w not in stop]
            for line in read_lines(path, id_field)]
    dictionary = Dictionary(docs)
    dictionary.filter_extremes(no_below=corpora.MIN_DOC_FREQ,
                               no_above=corpora.MAX_DOC_FRACTION, keep_n=None)
    bows = [dictionary.doc2bow(d) for d in docs]
    return len(bows), len(dictionary), sum(c for b in bows for _, c in b)


def run_build(cfg, data_dir: Path, small: bool, res: Results):
    print("== Corpus building: raw text to counts", flush=True)
    files = {"kjv": (data_dir / ("kjv.small.txt" if small else "kjv.txt"), True),
             "linuxdoc": (data_dir / ("linuxdoc.small.txt" if small else "linuxdoc.txt"), False)}
    for name in cfg["build"]:
        path, id_field = files[name]
        mb = path.stat().st_size / 1e6
        for system, fn in [("korrin", build_korrin), ("sklearn-vectorizer", build_sklearn),
                           ("gensim-dictionary", build_gensim)]:
            best, shape = None, None
            for _ in range(cfg["build_repeats"]):
                gc.collect()
                start = time.perf_counter()
                shape = fn(path, id_field)
                t = time.perf_counter() - start
                best = t if best is None else min(best, t)
            res.add("build_mb_per_s", name, None, system, mb / best, "MB/s", HIGHER,
                    seconds=best, megabytes=mb, docs=shape[0], types=shape[1], tokens=shape[2])


# --------------------------------------------------------------------------
# Output


def machine() -> dict:
    cpu = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kb = int(f.readline().split()[1])
    try:
        rev = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True,
                             text=True, cwd=HERE).stdout.strip()
    except OSError:
        rev = ""
    versions = {s: systems.version(s) for s in ["tomotopy", "lda", "gensim", "sklearn"]}
    versions["numpy"] = np.__version__
    import scipy

    versions["scipy"] = scipy.__version__
    return dict(cpu=cpu, cores=os.cpu_count(), memory_gib=round(mem_kb / 2**20, 1),
                python=platform.python_version(), kernel=platform.release(),
                korrin_commit=rev, versions=versions)


def fmt(v, unit=""):
    if v is None:
        return "-"
    if abs(v) >= 1e6:
        return f"{v / 1e6:.2f}M"
    if abs(v) >= 1e4:
        return f"{v / 1e3:.1f}k"
    return f"{v:.3g}" if abs(v) < 100 else f"{v:.0f}"


def table(res: Results) -> str:
    lines = ["| measure | corpus | K | system | value | unit | vs korrin | comparison | note |",
             "|---|---|---|---|---|---|---|---|---|"]
    for r in res.rows:
        note = r.get("skipped") or r.get("setting") or ""
        if r["measure"] == "gibbs_tokens_per_s" and "sweeps" in r:
            note = f"{r['sweeps']} timed sweeps after {r['warmup']}"
        elif r["measure"] == LONG and "sweeps" in r:
            note = f"sweeps {r['warmup'] + 1}-{r['warmup'] + r['sweeps']} of one fit"
        ratio = "-" if r.get("vs_korrin") is None else f"{r['vs_korrin']:.3g}"
        lines.append(f"| {r['measure']} | {r['corpus']} | {r['k'] or ''} | "
                     f"{systems.LABELS.get(r['system'], r['system'])} | {fmt(r['value'])} | "
                     f"{r['unit']} | {ratio} | {r.get('comparison', '')} | {note} |")
    return "\n".join(lines)


def chart(res: Results, path: Path, title: str):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    # One colour per system in every panel.
    palette = plt.get_cmap("tab10").colors
    colour = {s: palette[i % len(palette)] for i, s in enumerate(systems.ALL)}
    colour.update({s: palette[i % len(palette)] for i, s in enumerate(BUILDERS)})

    def grouped(ax, measure, systems_, groups, log=False, ylabel="", value="value"):
        by = {(r["corpus"], r["k"], r["system"]): r.get(value) for r in res.rows
              if r["measure"] == measure}
        groups = [g for g in groups if any(by.get((*g, s)) for s in systems_)]
        if not groups:
            ax.set_visible(False)
            return
        width = 0.8 / len(systems_)
        for i, s in enumerate(systems_):
            vals = [by.get((*g, s)) or 0 for g in groups]
            ax.bar(np.arange(len(groups)) + i * width, vals, width,
                   label=systems.LABELS.get(s, s), color=colour[s])
        ax.set_xticks(np.arange(len(groups)) + width * (len(systems_) - 1) / 2)
        ax.set_xticklabels([f"{c}\nK={k}" if k else c for c, k in groups], fontsize=8)
        if log:
            ax.set_yscale("log")
        ax.set_ylabel(ylabel, fontsize=8)

    def cells(measure):
        seen = []
        for r in res.rows:
            if r["measure"] == measure and (r["corpus"], r["k"]) not in seen:
                seen.append((r["corpus"], r["k"]))
        return seen

    fig, axes = plt.subplots(3, 2, figsize=(14, 13))
    grouped(axes[0, 0], "gibbs_tokens_per_s", systems.GIBBS, cells("gibbs_tokens_per_s"),
            log=True, ylabel="token updates/s per Gibbs sweep (log)")
    axes[0, 0].set_title("Gibbs throughput, a few sweeps after the random start "
                         "(single thread unless marked)", fontsize=10)
    axes[0, 0].legend(fontsize=7)
    grouped(axes[0, 1], LONG, LONG_SYSTEMS, cells(LONG),
            log=True, ylabel="token updates/s per Gibbs sweep (log)")
    axes[0, 1].set_title("Gibbs throughput over sweeps 2-100 of a fit "
                         "(single thread unless marked)",
                         fontsize=10)
    axes[0, 1].legend(fontsize=7)
    grouped(axes[1, 0], "fit_bytes_per_token", systems.ALL, cells("fit_bytes_per_token"),
            log=True, ylabel="peak training memory, bytes/token (log)")
    axes[1, 0].set_title("Peak memory per token of a fit (fresh process)", fontsize=10)
    axes[1, 0].legend(fontsize=7)
    grouped(axes[1, 1], "heldout_ll_per_token", systems.ALL, cells("heldout_ll_per_token"),
            value="vs_korrin", ylabel="held-out perplexity / korrin's")
    axes[1, 1].axhline(1.0, color="grey", linewidth=0.8)
    axes[1, 1].set_title("Quality at equal wall time (lower is better)", fontsize=10)
    axes[1, 1].legend(fontsize=7)
    grouped(axes[2, 0], "build_mb_per_s", BUILDERS, cells("build_mb_per_s"),
            ylabel="MB/s, raw text to counts")
    axes[2, 0].set_title("Corpus building", fontsize=10)
    axes[2, 0].legend(fontsize=7)
    axes[2, 1].set_visible(False)
    fig.suptitle(title, fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--small", action="store_true", help="small corpora and few sweeps")
    ap.add_argument("--out", default=str(HERE.parent / "results"))
    ap.add_argument("--data", default=str(HERE.parents[1] / "build" / "bench-data"))
    ap.add_argument("--only", nargs="*", choices=MEASURES, default=MEASURES,
                    help="run these measures only")
    ap.add_argument("--systems", nargs="*", choices=systems.ALL, default=systems.ALL,
                    help="run these topic-model systems only (korrin's rows are the "
                         "reference of every ratio)")
    ap.add_argument("--corpora", nargs="*", choices=CORPORA, default=CORPORA,
                    help="use these corpora only")
    ap.add_argument("--seeds", type=int, default=1,
                    help="fit korrin's samplers with this many seeds in the schedule measure")
    args = ap.parse_args()
    for names in (systems.GIBBS, systems.VARIATIONAL, systems.ALL, LONG_SYSTEMS):
        names[:] = [s for s in names if s in args.systems]
    cfg = SMALL if args.small else FULL
    out, data_dir = Path(args.out), Path(args.data)
    out.mkdir(parents=True, exist_ok=True)
    data_dir.mkdir(parents=True, exist_ok=True)
    t0 = time.perf_counter()
    stage = {}

    print(f"== Corpora ({'small' if args.small else 'full'})", flush=True)
    dirs = corpora.prepare(data_dir, args.small, args.corpora)
    cfg = dict(cfg, throughput={c: v for c, v in cfg["throughput"].items() if c in dirs},
               fits=[f for f in cfg["fits"] if f[0] in dirs],
               quality=[q for q in cfg["quality"] if q[0] in dirs],
               schedule=[q for q in cfg["schedule"] if q[0] in dirs],
               build=[b for b in cfg["build"] if b in dirs])
    stage["corpora"] = time.perf_counter() - t0
    res = Results()
    steps = [("throughput", lambda: run_throughput(cfg, dirs, res)),
             ("fit", lambda: run_fits(cfg, dirs, res, sys.executable)),
             ("quality", lambda: run_quality(cfg, dirs, res)),
             ("schedule", lambda: run_schedule(cfg, dirs, res, args.seeds)),
             ("build", lambda: run_build(cfg, data_dir, args.small, res))]
    for name, fn in steps:
        if name in args.only:
            start = time.perf_counter()
            fn()
            stage[name] = time.perf_counter() - start
            print(f"   ({name}: {stage[name]:.0f} s)", flush=True)
    res.ratios(reference={"vb_tokens_per_s_per_pass": "gibbs_tokens_per_s"})

    info = dict(run="small" if args.small else "full", machine=machine(),
                corpora={n: corpora.meta(d) for n, d in dirs.items()}, settings=cfg,
                stage_seconds=stage, total_seconds=time.perf_counter() - t0,
                command="make bench-peers" + (" BENCH_ARGS=--small" if args.small else ""),
                notes={
                    "vs_korrin": "against korrin's value for the same measure, corpus and K: "
                                 "ratio system / korrin; held-out log-likelihood as the ratio "
                                 "of held-out perplexities exp(korrin LL - system LL); UMass "
                                 "as the difference system - korrin; 'better' says which "
                                 "direction of the value is better",
                    "vb_tokens_per_s_per_pass": "variational (not Gibbs): tokens per second of "
                                                "one pass; ratio taken against korrin's tokens/s "
                                                "per Gibbs sweep",
                    "threads": "BLAS/OpenMP pinned to one thread; only 'tomotopy (default "
                               "workers)' and 'korrin parallel (2 threads)' run several "
                               "threads",
                })
    (out / "peers.json").write_text(json.dumps(dict(info=info, rows=res.rows), indent=1,
                                               default=str))
    keys = ["measure", "corpus", "k", "system", "value", "unit", "better", "vs_korrin",
            "comparison"]
    with open(out / "peers.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(keys + ["note"])
        for r in res.rows:
            w.writerow([r.get(k) for k in keys] + [r.get("skipped") or r.get("setting") or ""])
    md = table(res)
    m = info["machine"]
    header = (f"{info['run']} run, {m['cpu']}, {m['cores']} cores, {m['memory_gib']} GiB, "
              f"Python {m['python']}, korrin {m['korrin_commit']}, "
              + ", ".join(f"{k} {v}" for k, v in m["versions"].items()))
    (out / "peers.md").write_text(header + "\n\n" + md + "\n")
    chart(res, out / "peers.png", header)
    print()
    print(header)
    print(md)
    print(f"\nwrote {out}/peers.json, peers.csv, peers.md, peers.png "
          f"in {info['total_seconds']:.0f} s", flush=True)


if __name__ == "__main__":
    main()
