"""What the Python tests share: their verdicts and their own loopback address."""
import os
import sys


def fail(text):
    print("FAIL: " + text, file=sys.stderr)
    sys.exit(1)


def check(condition, text):
    if not condition:
        fail(text)


def test_loopback():
    """127.x.y.z of this process's own, as the C++ tests' helper makes it."""
    pid = os.getpid()
    low, mid, high = 1 + pid % 250, (pid // 250) % 256, (pid // 64000) % 256
    if (high, mid, low) == (0, 0, 1):
        low = 2
    return "127.%d.%d.%d" % (high, mid, low)
