"""_korrin._ScheduleSteps: the training schedule's steps as korrin.dask's
driver walks them, against the schedule written out as plain loops; huge
schedules stay lazy and their total saturates; binding refusals."""
import itertools

import pytest

import _korrin


def plain_steps(iterations, burn_in, optimize_interval, num_samples, sample_interval):
    """The schedule as the in-process trainers used to spell it out."""
    sweep = 0
    for i in range(1, iterations + 1):
        sweep += 1
        reestimate = optimize_interval != 0 and i > burn_in and i % optimize_interval == 0
        yield sweep, reestimate, i % 50 == 0, False
    for _ in range(num_samples):
        if sample_interval == 0:
            yield 0, False, False, True
        for g in range(sample_interval):
            sweep += 1
            yield sweep, False, False, g == sample_interval - 1


SCHEDULES = {
    "both phases": (6, 2, 2, 2, 3),
    "log-likelihood sweeps": (120, 100, 7, 2, 20),
    "burn-in 0": (5, 0, 1, 1, 1),
    "no re-estimation": (60, 0, 0, 1, 2),
    "sample_interval 0": (3, 0, 1, 4, 0),
    "no main sweeps": (0, 0, 1, 2, 2),
}


@pytest.mark.parametrize("settings", SCHEDULES.values(), ids=SCHEDULES.keys())
def test_steps_follow_the_schedule(settings):
    steps = _korrin._ScheduleSteps.create(*settings)
    iterations, _, _, num_samples, sample_interval = settings
    assert steps.total_sweeps == iterations + num_samples * sample_interval
    got = list(steps)
    assert got == list(plain_steps(*settings))
    assert all(type(s[0]) is int and all(type(f) is bool for f in s[1:]) for s in got)
    assert list(steps) == []  # an iterator, spent once walked


def test_huge_schedules_are_lazy_and_their_total_saturates():
    top = 2**64 - 1
    steps = _korrin._ScheduleSteps.create(top, 0, 3, 2, top)
    assert steps.total_sweeps == top
    assert list(itertools.islice(steps, 3)) == [(1, False, False, False), (2, False, False, False),
                                                (3, True, False, False)]
    assert _korrin._ScheduleSteps.create(top - 6, 0, 0, 2, 3).total_sweeps == top
    samples = _korrin._ScheduleSteps.create(0, 0, 0, top, 0)
    assert list(itertools.islice(samples, 2)) == [(0, False, False, True)] * 2


@pytest.mark.parametrize("call,exc,message", [
    (lambda: _korrin._ScheduleSteps.create(1, 0, 0, 1), TypeError,
     "_ScheduleSteps.create() missing 1 required positional argument: 'sample_interval'"),
    (lambda: _korrin._ScheduleSteps.create(1, 0, 0, 1, "2"), TypeError,
     "argument 'sample_interval': 'str' object cannot be interpreted as an integer"),
    (lambda: _korrin._ScheduleSteps.create(-1, 0, 0, 1, 1), OverflowError,
     "can't convert negative int to unsigned"),
    (lambda: _korrin._ScheduleSteps.create(2**64, 0, 0, 1, 1), OverflowError,
     "int too big to convert"),
    (lambda: _korrin._ScheduleSteps(), TypeError, "No constructor defined for _ScheduleSteps"),
], ids=["missing", "str", "negative", "too big", "constructor"])
def test_refusals(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


def test_early_stop_hears_the_due_log_likelihoods():
    steps = _korrin._ScheduleSteps.create(400, 0, 0, 2, 3, early_stop_tolerance=0.01,
                                          early_stop_window=2)
    assert steps.needs_log_likelihood
    trace = iter([-8.0, -7.0, -6.99, -6.985])  # quiet at 150 and 200
    seen = []
    for sweep, _, log_likelihood, _ in steps:
        seen.append(sweep)
        if log_likelihood:
            steps.observe_log_likelihood(next(trace))
    assert steps.main_sweeps == 200
    assert steps.total_sweeps == 206
    assert seen == list(range(1, 207)) and len(seen) == 206
    off = _korrin._ScheduleSteps.create(400, 0, 0, 2, 3)
    assert not off.needs_log_likelihood
    for _ in off:
        off.observe_log_likelihood(-7.0)
    assert off.main_sweeps == 400


@pytest.mark.parametrize("kwargs, message", [
    (dict(early_stop_tolerance=-0.1), "early_stop_tolerance must be a finite number >= 0"),
    (dict(early_stop_tolerance=float("inf")), "early_stop_tolerance must be a finite number >= 0"),
    (dict(early_stop_tolerance=0.1, early_stop_window=0), "early_stop_window must be >= 1"),
])
def test_early_stop_refusals(kwargs, message):
    with pytest.raises(ValueError, match=message):
        _korrin._ScheduleSteps.create(10, 0, 0, 1, 1, **kwargs)
