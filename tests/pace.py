"""How fast the code under test runs here, for the tests whose calls are long on purpose.

tools/wheels/check-wheels sets VYN_EMULATOR when it runs the suite on the aarch64 wheel under
qemu-user, where every step takes about ten times as long. There, a size that exists only to make
a call long shrinks by SLOWDOWN, and a limit on time grows by it.

Time is counted as the processor time the process under test spent, which other work on a busy
machine does not lengthen, rather than as the time of the clock on the wall.
"""

import os

SLOWDOWN = 10 if os.environ.get("VYN_EMULATOR") else 1


def long_call(size):
    """A size that only makes a call long: `size` on this machine's own processor, less under emulation."""
    return max(1, size // SLOWDOWN)


def slowed(seconds):
    """A limit on how long a step may take, in seconds, as long as the emulator needs."""
    return seconds * SLOWDOWN


def cpu_seconds(pid):
    """The processor time, user and system, that process `pid` has spent so far, in seconds: what
    time.process_time() tells inside it, in steps of the kernel's clock tick. Read from /proc, for
    another process (qemu-user answers for /proc/self itself, without the times)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()  # after the command's name, which may hold spaces
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime, stime
