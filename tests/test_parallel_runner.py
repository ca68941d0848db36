"""The parallel runner of all three classes: submission before collection,
failures raised unchanged after every task ended, the pool sized at call
time from the module's setting."""

from __future__ import annotations

import concurrent.futures
import threading
import time

import pytest

import quillor.vexmora.gdb as vgdb
import quillor.vexmora.shp as vshp
import quillor.vexmora.tab as vtab

MODULES = {vgdb: vgdb.GeoFileDatabase, vtab: vtab.TabFileDatabase, vshp: vshp.ShapefileDatabase}


class Runner:
    def __init__(self, module, monkeypatch):
        self.module = module
        self.cls = MODULES[module]
        self.run = self.cls._run_parallel
        self.monkeypatch = monkeypatch
        monkeypatch.setattr(module, "VEXMORA_THREADS", module.VEXMORA_THREADS)

    def threads(self, n):
        self.module.set_vexmora_threads(n)


@pytest.fixture(params=list(MODULES), ids=lambda m: m.__name__.rsplit(".", 1)[1])
def runner(request, monkeypatch):
    return Runner(request.param, monkeypatch)


class RecordingPool(concurrent.futures.ThreadPoolExecutor):
    """The host's pool, logging how it is made and used."""

    made = []

    def __init__(self, *args, **kwargs):
        RecordingPool.made.append(self)
        self.init = (args, kwargs)
        self.submitted = []
        self.exit_args = None
        super().__init__(*args, **kwargs)

    def submit(self, fn, *args, **kwargs):
        self.submitted.append((fn, args, kwargs))
        return super().submit(fn, *args, **kwargs)

    def __exit__(self, *exc):
        self.exit_args = exc
        return super().__exit__(*exc)


@pytest.fixture
def pools(runner):
    RecordingPool.made = []
    runner.monkeypatch.setattr(runner.module, "ThreadPoolExecutor", RecordingPool)
    return RecordingPool.made


class Tasks:
    """A task function that logs start and end (monotonic time, thread)."""

    def __init__(self, fail=(), sleep=0.0, returns=None):
        self.fail = set(fail)
        self.sleep = sleep
        self.returns = returns
        self.lock = threading.Lock()
        self.started = {}
        self.ended = {}
        self.errors = {}

    def __call__(self, item):
        with self.lock:
            self.started[item] = (time.monotonic(), threading.get_ident())
        try:
            if item in self.fail:
                error = ValueError(f"item {item} failed")
                self.errors[item] = error
                raise error
            time.sleep(self.sleep)
            return self.returns
        finally:
            with self.lock:
                self.ended[item] = time.monotonic()


def test_empty_items_make_a_pool_but_call_nothing(runner, pools):
    tasks = Tasks()
    assert runner.run([], tasks) is None
    assert tasks.started == {}
    assert len(pools) == 1 and pools[0].exit_args == (None, None, None)


def test_every_item_runs_once_and_return_values_are_ignored(runner, pools):
    runner.threads(3)
    tasks = Tasks(returns="ignored")
    items = [f"layer{i}" for i in range(7)]
    assert runner.run(items, func=tasks) is None
    assert sorted(tasks.ended) == sorted(items)
    (pool,) = pools
    assert pool.init == ((), {"max_workers": 3})
    assert pool.submitted == [(tasks, (item,), {}) for item in items]


def test_generator_is_drained_before_any_result_is_collected(runner):
    produced = []

    def items():
        for i in range(10):
            produced.append(i)
            yield i

    seen_by_collector = []
    real_as_completed = runner.module.as_completed

    def as_completed(futures):
        seen_by_collector.append((len(produced), len(futures)))
        return real_as_completed(futures)

    runner.monkeypatch.setattr(runner.module, "as_completed", as_completed)
    runner.threads(2)
    tasks = Tasks(fail={0})
    with pytest.raises(ValueError) as info:
        runner.run(items(), tasks)
    assert info.value is tasks.errors[0]
    assert seen_by_collector == [(10, 10)]
    assert sorted(tasks.ended) == list(range(10))


def test_failure_is_raised_unchanged_after_every_task_ended(runner, pools):
    runner.threads(4)
    tasks = Tasks(fail={3}, sleep=0.05)
    with pytest.raises(ValueError) as info:
        runner.run(range(10), tasks)
    # Everything had ended by the time the caller saw the failure.
    assert sorted(tasks.ended) == list(range(10))
    error = info.value
    assert error is tasks.errors[3]
    assert error.args == ("item 3 failed",)
    assert error.__cause__ is None and error.__context__ is None
    assert not hasattr(error, "__notes__")
    assert pools[0].exit_args[:2] == (ValueError, error)


def test_of_two_failures_exactly_one_is_raised(runner):
    runner.threads(4)
    tasks = Tasks(fail={1, 4}, sleep=0.01)
    with pytest.raises(ValueError) as info:
        runner.run(range(6), tasks)
    assert any(info.value is tasks.errors[i] for i in (1, 4))
    assert info.value.__context__ is None
    assert sorted(tasks.ended) == list(range(6))


def test_one_thread_runs_tasks_one_after_the_other(runner):
    runner.threads(1)
    tasks = Tasks(sleep=0.01)
    runner.run(range(6), tasks)
    spans = sorted((start, tasks.ended[item], ident) for item, (start, ident) in tasks.started.items())
    assert len({ident for _, _, ident in spans}) == 1
    for (_, end, _), (next_start, _, _) in zip(spans, spans[1:]):
        assert next_start >= end


def test_pool_threads_run_at_the_same_time(runner):
    # Four tasks that each wait for all four: only a pool of four threads
    # lets them meet.
    runner.threads(4)
    barrier = threading.Barrier(4, timeout=10)
    runner.run(range(4), lambda item: barrier.wait())


def test_pool_size_is_read_at_each_call(runner, pools):
    runner.threads(3)
    runner.run([1], Tasks())
    runner.threads(5)
    runner.run([1], Tasks())
    runner.module.VEXMORA_THREADS = 2  # a direct assignment counts too
    runner.run([1], Tasks())
    assert [pool.init for pool in pools] == [((), {"max_workers": n}) for n in (3, 5, 2)]


@pytest.mark.parametrize("size", [0, -1, "four"])
def test_rejected_pool_size_is_the_pools_own_error(runner, size):
    with pytest.raises(Exception) as expected:
        concurrent.futures.ThreadPoolExecutor(max_workers=size)
    runner.module.VEXMORA_THREADS = size
    tasks = Tasks()
    with pytest.raises(type(expected.value)) as info:
        runner.run([1, 2], tasks)
    assert str(info.value) == str(expected.value)
    assert tasks.started == {}


def test_failing_iteration_ends_after_the_submitted_tasks(runner):
    runner.threads(2)
    tasks = Tasks(sleep=0.05)

    def items():
        yield from range(3)
        raise LookupError("source listing broke")

    with pytest.raises(LookupError, match="source listing broke"):
        runner.run(items(), tasks)
    assert sorted(tasks.ended) == [0, 1, 2]


def test_missing_pool_name_is_a_name_error(runner):
    runner.monkeypatch.delattr(runner.module, "ThreadPoolExecutor")
    with pytest.raises(NameError, match="^name 'ThreadPoolExecutor' is not defined$"):
        runner.run([1], Tasks())


def test_binding(runner):
    with pytest.raises(TypeError, match=r"^_run_parallel\(\) takes exactly 2 positional arguments \(1 given\)$"):
        runner.run([1])
    with pytest.raises(TypeError, match=r"^_run_parallel\(\) got an unexpected keyword argument 'task'$"):
        runner.run([1], task=print)
    # A static method: the same through an instance.
    instance = runner.cls.__new__(runner.cls)
    tasks = Tasks()
    assert instance._run_parallel(items=["x"], func=tasks) is None
    assert list(tasks.ended) == ["x"]


def test_an_interrupt_that_the_wait_turned_into_another_error_stops_the_run(runner):
    # A KeyboardInterrupt that lands inside threading's Condition.wait can
    # leave as "RuntimeError: release unlocked lock" raised while handling
    # it: that is the interrupt, not a task failure, and the queued tasks
    # never start.
    interrupt = KeyboardInterrupt()
    real_as_completed = runner.module.as_completed

    def as_completed(futures):
        for future in real_as_completed(futures):
            try:
                raise interrupt
            except KeyboardInterrupt:
                raise RuntimeError("release unlocked lock")
            yield future

    runner.monkeypatch.setattr(runner.module, "as_completed", as_completed)
    runner.threads(1)
    tasks = Tasks(sleep=0.05)
    with pytest.raises(KeyboardInterrupt) as info:
        runner.run(range(20), tasks)
    assert info.value is interrupt
    time.sleep(0.3)
    assert len(tasks.started) < 20
