"""One line of progress on standard error, redrawn as work gets done, when
standard error is a terminal; nothing at all otherwise (callers' output is
parsed).

    progress = Progress('fuzz', 'batches', total=503)
    progress.advance()                      # one batch done
    progress.advance(work=3, note='12,000 datagrams')
    progress.close()

While it is shown, whatever the caller prints to standard output first clears
the line, so output and progress do not mix on the terminal.

What is counted (items) and what it costs (work) may differ: the time left is
the remaining work at the rate work has been done so far, so a caller whose
items take unequal time gives each its expected share of work.
"""

import shutil
import sys
import time


def duration(seconds):
    seconds = int(round(seconds))
    if seconds < 60:
        return f'{seconds} s'
    if seconds < 3600:
        return f'{seconds // 60} min {seconds % 60:02d} s'
    return f'{seconds // 3600} h {seconds % 3600 // 60:02d} min'


class Progress:

    def __init__(self, label, unit, total, work=None, stream=None, interval=0.5, quiet=False):
        self.stream = stream or sys.stderr
        self.enabled = not quiet and self.stream.isatty()
        self.label = label
        self.unit = unit
        self.total = total
        self.work_total = total if work is None else work
        self.done = 0
        self.work_done = 0
        self.note = ''
        self.interval = interval
        self.started = time.monotonic()
        self.drawn = 0.0
        self.width = 0
        if self.enabled:
            self.stdout = sys.stdout
            sys.stdout = _ClearingFirst(self, sys.stdout)

    def advance(self, items=1, work=None, note=None):
        self.done += items
        self.work_done += items if work is None else work
        if note is not None:
            self.note = note
        now = time.monotonic()
        if self.enabled and (now - self.drawn >= self.interval or self.done >= self.total):
            self.drawn = now
            self.draw(now - self.started)

    def line(self, elapsed):
        """What matters first, so that a narrow terminal cuts the details."""
        share = min(self.work_done / self.work_total, 1.0) if self.work_total else 1.0
        parts = [f'{self.label}: {share:.0%} ({self.done:,}/{self.total:,} {self.unit})']
        if 0 < share < 1:
            parts.append(f'about {duration(elapsed * (1 - share) / share)} left')
        elif share >= 1:
            parts.append(f'done in {duration(elapsed)}')
        else:
            parts.append(f'{duration(elapsed)} so far')
        if elapsed > 0 and self.done:
            rate = self.done / elapsed
            parts.append(f'{rate:,.1f}/s' if rate < 100 else f'{rate:,.0f}/s')
        if self.note:
            parts.append(self.note)
        return ', '.join(parts)

    def draw(self, elapsed):
        text = self.line(elapsed)[:shutil.get_terminal_size().columns - 1]
        # Pad over what a longer line before it left on the terminal.
        self.stream.write('\r' + text.ljust(self.width))
        self.stream.flush()
        self.width = len(text)

    def clear(self):
        if self.width:
            self.stream.write('\r' + ' ' * self.width + '\r')
            self.stream.flush()
            self.width = 0
            self.drawn = 0.0  # drawn again at the next advance

    def close(self):
        if self.enabled:
            self.clear()
            sys.stdout = self.stdout
            self.enabled = False


class _ClearingFirst:
    """Standard output that clears the progress line before each write."""

    def __init__(self, progress, stream):
        self.progress = progress
        self.stream = stream

    def write(self, text):
        self.progress.clear()
        return self.stream.write(text)

    def __getattr__(self, name):
        return getattr(self.stream, name)
