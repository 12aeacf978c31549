"""A small process pool for the `lumo` command, built for its two needs that
the standard pools do not meet:

- A worker that dies (the out-of-memory killer, a crash in native code)
  costs only the task it was running: that task's result is a `WorkerDied`,
  a fresh worker takes its place and every other task is still run.
  (`concurrent.futures` fails every pending task once one worker dies.)
- Workers never outlive the command: each asks the kernel to kill it when
  its parent goes, and one that finds its task pipe closed leaves.

Each worker runs one task at a time, so that a death loses no more than one.
A task whose function returns a generator streams: each item it yields
reaches the parent as soon as it is made (`stream`), so that a document's
pages can be written while its next pages are read.
Workers are fresh interpreters (spawned, not forked: the parent may have
threads running, such as a progress bar's, which a fork would copy in a
broken state) and children of the thread that makes the pool: the kernel's
parent-death signal follows that thread, so the pool must be used from the
thread that lives as long as the process (the main one).
"""
import ctypes
import inspect
import multiprocessing
import os
import signal
from collections import deque
from multiprocessing.connection import wait

PR_SET_PDEATHSIG = 1
# What a worker sends: an item of a streaming task, the end of one, or the result of a task.
_PART, _END, _RESULT = range(3)


class WorkerDied:
    """The result of a task whose worker ended while running it."""

    def __init__(self, exitcode):
        self.exitcode = exitcode

    def __str__(self):
        if self.exitcode is not None and self.exitcode < 0:
            name = signal.Signals(-self.exitcode).name
            return f"the worker reading it was killed by {name}"
        return f"the worker reading it ended with status {self.exitcode}"


def _die_with_parent(parent):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG) failed")
    if os.getppid() != parent:  # it went before we asked
        os._exit(1)


def _worker(tasks, parent):
    _die_with_parent(parent)
    # Ctrl-C and a closed terminal reach the whole process group: the parent
    # decides what happens and ends the workers itself.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    while True:
        try:
            function, arguments = tasks.recv()
        except (EOFError, ConnectionError):  # the parent is gone
            return
        result = function(*arguments)
        try:
            if inspect.isgenerator(result):
                for part in result:
                    tasks.send((_PART, part))
                tasks.send((_END, None))
            else:
                tasks.send((_RESULT, result))
        except ConnectionError:
            return


class _Slot:
    """One worker process, its end of the task pipe and the index of the task it runs."""

    def __init__(self, context):
        self.pipe, child_end = context.Pipe()
        self.process = context.Process(target=_worker, args=(child_end, os.getpid()), daemon=True)
        self.process.start()
        child_end.close()  # so that the worker's death reads as end of file here
        self.task = None

    def stop(self):
        self.pipe.close()
        if self.process.is_alive():
            self.process.kill()
        self.process.join(timeout=5)


class WorkerPool:
    """`size` worker processes. `map(tasks)` runs (function, arguments) pairs
    and yields their results in task order; a task should return its failures
    as values, since an exception would end its worker. Use as a context
    manager: leaving it kills the workers."""

    def __init__(self, size):
        self.context = multiprocessing.get_context("spawn")
        self.slots = [_Slot(self.context) for _ in range(size)]

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        for slot in self.slots:
            slot.stop()
        self.slots = []

    def map(self, tasks):
        """The result of each task, in task order."""
        for parts in self.stream(tasks):
            (result,) = parts
            yield result

    def stream(self, tasks):
        """For each task in task order, an iterator of what it gives: the
        items of a streaming task as they come, or the result of another;
        then a WorkerDied if its worker died. Each iterator must be used up
        before the next is taken."""
        self._tasks = list(tasks)
        self._sent = 0
        self._parts = {index: deque() for index in range(len(self._tasks))}
        self._done = set()
        for index in range(len(self._tasks)):
            yield self._parts_of(index)

    def _parts_of(self, index):
        parts = self._parts[index]
        while True:
            while parts:
                yield parts.popleft()
            if index in self._done:
                del self._parts[index]
                return
            self._pump()

    def _pump(self):
        """Gives idle workers the next tasks, then takes one message from each worker that has one."""
        for number, slot in enumerate(self.slots):
            if slot.task is not None or self._sent == len(self._tasks):
                continue
            if not slot.process.is_alive():  # it died while idle: nothing lost
                slot = self._replace(number)
            try:
                slot.pipe.send(self._tasks[self._sent])
                slot.task = self._sent
            except ConnectionError:  # it died just now
                self._finish(self._sent, self._died(number))
            self._sent += 1
        busy = [slot for slot in self.slots if slot.task is not None]
        if not busy:
            return
        ready = wait([s.pipe for s in busy] + [s.process.sentinel for s in busy])
        for slot in busy:
            if slot.pipe not in ready and slot.process.sentinel not in ready:
                continue
            try:
                # Never blocks: there is a message, or the worker is gone and
                # the pipe reads as end of file (or as reset, when the worker
                # died before reading its task).
                kind, value = slot.pipe.recv()
            except (EOFError, ConnectionError):
                self._finish(slot.task, self._died(self.slots.index(slot)))
                continue
            if kind == _PART:
                self._parts[slot.task].append(value)
                continue
            self._finish(slot.task, *([value] if kind == _RESULT else []))
            slot.task = None

    def _finish(self, index, *last):
        """Task `index` is done, giving `last` after its parts."""
        self._parts[index].extend(last)
        self._done.add(index)

    def _died(self, number):
        """The result for the task of the dead worker `number`, which a fresh one replaces."""
        process = self.slots[number].process
        process.join()
        self._replace(number)
        return WorkerDied(process.exitcode)

    def _replace(self, number):
        self.slots[number].stop()
        self.slots[number] = _Slot(self.context)
        return self.slots[number]
