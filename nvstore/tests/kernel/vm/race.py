"""Two programs that save side by side, as the console tells it: a device
program's save loop (device_saver) and nvconfig set run again and again.
Each save must land or be refused with a line; none may go unsaid."""
import re


class SaverLoop:
    """device_saver KEY FIRST COUNT: for each save, the library's own lines
    when it fails, then "saver saved KEY=V" or "saver refused KEY=V", V
    from FIRST on; at the end "saver: S saved, R refused", and exit status
    0 when every save landed, else 1."""

    def __init__(self, key, first, count):
        self.key, self.first, self.count = key, first, count
        self.outcomes = []  # (value, landed), in the order said
        self.problems = []
        self.status = None  # its exit status, once it ended
        self.ms = None      # and how long the loop took
        self._next = first  # the value of the save it says of next
        self._said = []     # lines since the last save's own line
        self._summary = None

    @property
    def ended(self):
        return self.status is not None

    def line(self, text):
        """A line of its output. Returns True for a save that landed."""
        said = re.fullmatch(rf"saver (saved|refused) {re.escape(self.key)}=([0-9]+)", text)
        if said:
            value, landed = int(said[2]), said[1] == "saved"
            if value != self._next:
                self.problems.append(f"device_saver said of {self.key}={value} where {self.key}={self._next} was next")
            self._next = value + 1
            if not landed and not self._said:
                self.problems.append(f"device_saver's save of {self.key}={value} was refused without a line of "
                                     "the library's")
            self.outcomes.append((value, landed))
            self._said = []
            return landed
        summary = re.fullmatch(r"saver: ([0-9]+) saved, ([0-9]+) refused", text)
        if summary:
            self._summary = (int(summary[1]), int(summary[2]))
        else:
            self._said.append(text)
        return False

    def exit(self, status, ms):
        self.status, self.ms = status, ms
        landed, refused = counts(self.outcomes)
        if len(self.outcomes) != self.count:
            self.problems.append(f"device_saver said of {len(self.outcomes)} saves, not {self.count}: "
                                 f"{self.count - len(self.outcomes)} went unsaid")
        if self._summary != (landed, refused):
            self.problems.append(f"device_saver's count {self._summary} is not the ({landed}, {refused}) it said "
                                 "save by save")
        if status != (0 if refused == 0 else 1):
            self.problems.append(f"device_saver exited with {status} after {refused} refused saves")

    @property
    def last_landed(self):
        return last_landed(self.outcomes)


class ToolRuns:
    """nvconfig set KEY=V run COUNT times, V from FIRST on: each exit status
    0 (the save landed) or another with at least one line that says why."""

    def __init__(self, key, first, count):
        self.key, self.first, self.count = key, first, count
        self.outcomes = []
        self.problems = []
        self.longest_ms = 0.0  # the longest run, most of it waiting for the lock
        self._said = []

    @property
    def ended(self):
        return len(self.outcomes) == self.count

    @property
    def next_value(self):
        return self.first + len(self.outcomes)

    def line(self, text):
        self._said.append(text)
        return False

    def exit(self, status, ms):
        """The end of the run that saved next_value. Returns True when it landed."""
        value = self.next_value
        self.longest_ms = max(self.longest_ms, ms)
        if status != 0 and not self._said:
            self.problems.append(f"nvconfig set {self.key}={value} exited with {status} without a line")
        self.outcomes.append((value, status == 0))
        self._said = []
        return status == 0

    @property
    def last_landed(self):
        return last_landed(self.outcomes)


def exit_line(text):
    """(status, ms) of "exit STATUS ms MS", or None."""
    said = re.fullmatch(r"exit ([0-9]+) ms ([0-9]+\.[0-9]+)", text)
    return (int(said[1]), float(said[2])) if said else None


def counts(outcomes):
    """(landed, refused)."""
    landed = sum(1 for _, l in outcomes if l)
    return landed, len(outcomes) - landed


def last_landed(outcomes):
    """The value of the last save that landed, or None."""
    return next((v for v, landed in reversed(outcomes) if landed), None)


def hand_overs(order):
    """How often the program whose save landed last changed, in ORDER."""
    return sum(1 for before, after in zip(order, order[1:]) if before != after)
