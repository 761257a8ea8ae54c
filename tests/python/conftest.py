"""Settings shared by every test file.

`make test` runs these tests twice: against the module, and against a copy
built with AddressSanitizer and UBSan, loaded with the sanitizer runtimes
preloaded. A test marked `sanitizer_cannot(reason)` is skipped in that second
run only; the reason says what the sanitizer itself cannot do.
"""
import pytest


def _sanitized():
    with open("/proc/self/maps") as maps:
        return any("libasan" in line for line in maps)


SANITIZED = _sanitized()


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "sanitizer_cannot(reason): skipped under AddressSanitizer, which cannot do what reason says")


def pytest_collection_modifyitems(config, items):
    if not SANITIZED:
        return
    for item in items:
        marker = item.get_closest_marker("sanitizer_cannot")
        if marker:
            item.add_marker(pytest.mark.skip(reason="under AddressSanitizer: " + marker.args[0]))
