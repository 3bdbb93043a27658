"""sanitizer_step.py COMMAND...: runs one step of `make test-sanitize`, and once more when it ended
only because LeakSanitizer's own tracer crashed.

Before it looks for leaks at exit, LeakSanitizer stops the process's threads from a tracer thread.
Now and then that tracer dies of a segmentation fault ("Tracer caught signal 11"), and LeakSanitizer
gives up with "LeakSanitizer has encountered a fatal error": no leak was found, and the code under
test is not at fault. A step whose output ends with exactly that, and holds no other sanitizer
report, is run a second time, saying so; the second run's result is the step's. A leak report or
any other sanitizer error fails the step at once. The output is passed through as it comes.
Standard library only: it runs outside the sanitized environment.
"""

import re
import subprocess
import sys

TRACER_CRASH = re.compile(r"Tracer caught signal 11\b")
LSAN_FATAL = re.compile(r"^==\d+==LeakSanitizer has encountered a fatal error\.?$")
HINT = re.compile(r"^==\d+==HINT: ")
# What any sanitizer prints when it finds something: a report's first line, UBSan's message, or a
# report's last line.
REPORT = re.compile(r"ERROR: \w*Sanitizer|SUMMARY: \w*Sanitizer|: runtime error: ")


def only_the_tracer_crashed(output, status):
    """Whether a step that ended with `status` and printed `output` failed only because
    LeakSanitizer's tracer crashed at its end."""
    if status == 0:
        return False
    lines = [line.rstrip() for line in output.splitlines()]
    while lines and (not lines[-1] or HINT.match(lines[-1])):
        lines.pop()
    if len(lines) < 2 or not LSAN_FATAL.match(lines[-1]) or not TRACER_CRASH.match(lines[-2]):
        return False
    return not any(REPORT.search(line) for line in lines[:-2])


def run(command, out=sys.stdout):
    """Runs the command, passing its output through; its exit status and what it printed."""
    kept = []
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace") as child:
        for line in child.stdout:
            kept.append(line)
            out.write(line)
            out.flush()
    return child.returncode, "".join(kept)


def main(command, out=sys.stdout):
    status, output = run(command, out)
    if only_the_tracer_crashed(output, status):
        out.write("sanitizer_step.py: LeakSanitizer's tracer crashed at exit (a known sanitizer fault, not a "
                  "leak); running this step once more\n")
        out.flush()
        status, _ = run(command, out)
    return status


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1:]))
