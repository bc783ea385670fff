"""Progress of a training run: a tqdm bar when tqdm is installed, else a plain line.

The trainer calls the hook after every sweep with ``(sweep, total_sweeps,
ll_per_token)``, where ``ll_per_token`` is the log-likelihood per token at the
sweeps where the trainer computes it and None at the others. The hook only
displays: it never changes what the trainer computes.
"""

from __future__ import annotations

import contextlib
import sys
import time
from types import TracebackType
from collections.abc import Callable, Iterator, Mapping
from typing import Any, TextIO


class SweepProgress:
    """A progress display over the sweeps of one training run.

    Use it as a context manager around the run and pass the object itself as
    the trainer's progress hook; leaving the context closes the bar (also when
    the run stops with an exception, such as KeyboardInterrupt).

    Parameters
    ----------
    desc : str
        The label in front of the bar.
    stream : text stream or None, default=None
        Where the plain line is written (``sys.stderr`` when None). The tqdm
        bar writes where tqdm writes by default.
    use_tqdm : bool or None, default=None
        None: use tqdm when it can be imported. False: always the plain line.
    """

    # The plain line is redrawn at most this often (seconds), and always at
    # the last sweep and when a new log-likelihood arrives.
    _MIN_INTERVAL = 0.1

    def __init__(
        self, desc: str, *, stream: TextIO | None = None, use_tqdm: bool | None = None
    ) -> None:
        self._desc = desc
        self._stream = stream
        self._use_tqdm = use_tqdm
        self._bar: Any = None
        self._done = 0
        self._ll: float | None = None
        self._plain_started = False
        self._last_draw = 0.0
        self._broken = False

    def __enter__(self) -> SweepProgress:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.close()

    def __call__(self, sweep: int, total: int, ll_per_token: float | None) -> None:
        # Progress never decides whether a run succeeds: a stream that is
        # None (pythonw, daemons), closed or failing ends the display, not
        # the run. KeyboardInterrupt is not an Exception and still stops it.
        if self._broken:
            return
        try:
            self._show(sweep, total, ll_per_token)
        except Exception:
            self._broken = True
            self._bar = None
            self._plain_started = False

    def _show(self, sweep: int, total: int, ll_per_token: float | None) -> None:
        if ll_per_token is not None:
            self._ll = ll_per_token
        if self._bar is None and not self._plain_started:
            self._start(total)
        if self._bar is not None:
            if ll_per_token is not None:
                self._bar.set_postfix_str(f"log-likelihood/token {ll_per_token:.4f}", refresh=False)
            self._bar.update(sweep - self._done)
            self._done = sweep
            return
        self._done = sweep
        now = time.monotonic()
        if ll_per_token is not None or sweep >= total or now - self._last_draw >= self._MIN_INTERVAL:
            self._draw_plain(total)
            self._last_draw = now

    def close(self) -> None:
        """End the display: close the bar, or end the plain line."""
        try:
            self._close()
        except Exception:
            self._broken = True

    def _close(self) -> None:
        if self._bar is not None:
            bar, self._bar = self._bar, None
            bar.close()
        elif self._plain_started:
            self._plain_started = False
            out = self._out()
            out.write("\n")
            out.flush()

    def _start(self, total: int) -> None:
        tqdm = _import_tqdm() if self._use_tqdm is not False else None
        if tqdm is not None:
            self._bar = tqdm(total=total, desc=self._desc, unit="sweep", file=self._stream)
        else:
            self._plain_started = True

    def _draw_plain(self, total: int) -> None:
        width = len(str(total))
        percent = 100 * self._done // total if total else 100
        line = f"\r{self._desc}: sweep {self._done:>{width}}/{total} ({percent:3d}%)"
        if self._ll is not None:
            line += f", log-likelihood/token {self._ll:.4f}"
        out = self._out()
        out.write(line)
        out.flush()

    def _out(self) -> TextIO:
        return self._stream if self._stream is not None else sys.stderr


def _import_tqdm() -> Any:
    try:
        from tqdm.auto import tqdm  # type: ignore[import-untyped, unused-ignore]
    except ImportError:
        return None
    return tqdm


class MainSweeps:
    """A progress hook that learns how many main sweeps a run made.

    A run with early stop reports, from the sweep where its main phase
    ended, a smaller total: the main sweeps run plus the sampling sweeps.
    Pass the object as the trainer's hook (it forwards every report to
    `inner` when one is given) and read `count` afterwards; `trace` holds
    the (sweep, log-likelihood per token) pairs the run computed.

    Parameters
    ----------
    iterations : int
        The main sweeps the run was given; `count` until a report arrives.
    sampling_sweeps : int
        ``num_samples * sample_interval``.
    inner : callable or None
        A hook that also hears every report (a progress display).
    """

    def __init__(
        self,
        iterations: int,
        sampling_sweeps: int,
        inner: Callable[[int, int, float | None], object] | None = None,
    ) -> None:
        self._iterations = iterations
        self._sampling = sampling_sweeps
        self._inner = inner
        self._total: int | None = None
        self.trace: list[tuple[int, float]] = []

    def __call__(self, sweep: int, total: int, ll_per_token: float | None) -> None:
        self._total = total
        if ll_per_token is not None:
            self.trace.append((sweep, ll_per_token))
        if self._inner is not None:
            self._inner(sweep, total, ll_per_token)

    @property
    def count(self) -> int:
        """The main sweeps the run made."""
        if self._total is None or self._total >= _SATURATED:
            return self._iterations
        return min(self._iterations, self._total - self._sampling)


# The total sweeps the engine reports when the true total does not fit in 64 bits.
_SATURATED = 2**64 - 1


@contextlib.contextmanager
def fit_progress(
    name: str, verbose: bool | int, settings: Mapping[str, Any]
) -> Iterator[tuple[MainSweeps, MainSweeps | None]]:
    """The sweep counter of one fit and the hook to hand its trainer.

    Shows a `SweepProgress` named `name` while the block runs when `verbose`
    is set. Yields ``(main, hook)``: `main` counts the main sweeps and keeps
    the log-likelihood trace; `hook` is `main` when something listens (the
    display, or an early stop that needs the log-likelihoods) and None
    otherwise, so that a quiet run skips the log-likelihood checkpoints.
    `settings` are the trainer's keyword arguments.
    """
    display = SweepProgress(name) if verbose else contextlib.nullcontext()
    with display as progress:
        main = MainSweeps(
            settings["iterations"],
            settings["num_samples"] * settings["sample_interval"],
            progress,
        )
        listening = progress is not None or bool(settings["early_stop_tolerance"])
        yield main, main if listening else None
