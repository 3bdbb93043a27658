"""progress.py STEP COMMAND...: runs a long, quiet step of a first build so that it reads as
progress, not as a hang.

It prints STEP when the command starts, then of the command's output only the lines that mark
progress (the build backend's "*** ..." stages and ninja's "[k/n] Building ..." steps, shortened to
the source file), and a "still ..." line with the time spent whenever nothing has been printed for
a while. The rest of the output is kept and printed only when the command fails. The exit status is
the command's. Standard library only: it runs before the environment exists.
"""

import re
import subprocess
import sys
import threading
import time

QUIET_SECONDS = 20
STAGE = re.compile(r"^\*\*\* (.*)$")
NINJA_STEP = re.compile(r"^\[(\d+/\d+)\] (.*)$")
OBJECT = re.compile(r"^Building \w+ object \S*?\.dir/(\S+?)\.o$")


def shown(line):
    """The progress a line of output marks, as printed, or None."""
    line = line.strip()
    stage = STAGE.match(line)
    if stage:
        return stage.group(1).rstrip(".")
    step = NINJA_STEP.match(line)
    if step:
        source = OBJECT.match(step.group(2))
        return f"[{step.group(1)}] {source.group(1) if source else step.group(2)}"
    return None


def run(step, command, quiet_seconds=QUIET_SECONDS, out=sys.stdout):
    started = time.monotonic()
    last = [started]
    lock = threading.Lock()

    def say(text):
        with lock:
            out.write(text + "\n")
            out.flush()
            last[0] = time.monotonic()

    say(step)
    doing = re.split(r":| \(", step, maxsplit=1)[0]  # without the estimate or the details
    doing = doing[0].lower() + doing[1:]
    done = threading.Event()

    def heartbeat():
        while not done.wait(1):
            now = time.monotonic()
            if now - last[0] >= quiet_seconds:
                elapsed = int(now - started)
                say(f"  ... still {doing} ({elapsed // 60}:{elapsed % 60:02d})")

    threading.Thread(target=heartbeat, daemon=True).start()
    kept = []
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace") as child:
        for line in child.stdout:
            kept.append(line)
            progress = shown(line)
            if progress:
                say(f"  {progress}")
    done.set()
    status = child.returncode
    if status != 0:
        say(f"{step}: failed (exit status {status}); its output:")
        out.write("".join(kept))
        out.flush()
    return status


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    sys.exit(run(sys.argv[1], sys.argv[2:]))
