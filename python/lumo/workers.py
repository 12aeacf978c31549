"""A small process pool for the `lumo` command, built for its two needs that
the standard pools do not meet:

- A worker that dies (the out-of-memory killer, a crash in native code)
  costs only the task it was running: that task's result is a `WorkerDied`,
  a fresh worker takes its place and every other task is still run.
  (`concurrent.futures` fails every pending task once one worker dies.)
- Workers never outlive the command: each asks the kernel to kill it when
  its parent goes, and one that finds its task pipe closed leaves.

Each worker runs one task at a time, so that a death loses no more than one.
Workers are fresh interpreters (spawned, not forked: the parent may have
threads running, such as a progress bar's, which a fork would copy in a
broken state) and children of the thread that makes the pool: the kernel's
parent-death signal follows that thread, so the pool must be used from the
thread that lives as long as the process (the main one).
"""
import ctypes
import multiprocessing
import os
import signal
from multiprocessing.connection import wait

PR_SET_PDEATHSIG = 1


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
            tasks.send(result)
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
        tasks = list(tasks)
        results = {}
        sent = 0
        for index in range(len(tasks)):
            while index not in results:
                for number, slot in enumerate(self.slots):
                    if slot.task is not None or sent == len(tasks):
                        continue
                    if not slot.process.is_alive():  # it died while idle: nothing lost
                        slot = self._replace(number)
                    try:
                        slot.pipe.send(tasks[sent])
                        slot.task = sent
                    except ConnectionError:  # it died just now
                        results[sent] = self._died(number)
                    sent += 1
                if any(slot.task is not None for slot in self.slots):
                    self._collect(results)
            yield results.pop(index)

    def _collect(self, results):
        busy = [slot for slot in self.slots if slot.task is not None]
        ready = wait([s.pipe for s in busy] + [s.process.sentinel for s in busy])
        for slot in busy:
            if slot.pipe not in ready and slot.process.sentinel not in ready:
                continue
            try:
                # Never blocks: there is a result, or the worker is gone and
                # the pipe reads as end of file (or as reset, when the worker
                # died before reading its task).
                results[slot.task] = slot.pipe.recv()
                slot.task = None
            except (EOFError, ConnectionError):
                results[slot.task] = self._died(self.slots.index(slot))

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
