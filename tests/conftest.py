import pytest
import reference


def pytest_configure(config):
    config.addinivalue_line("markers", "needs_pyca: compares with pyca/cryptography (tests/reference.py)")
    # pytest-run-parallel's mark, for runs without that plugin.
    config.addinivalue_line("markers", "thread_unsafe(reason): must not run in several threads at once")


def pytest_collection_modifyitems(config, items):
    if reference.MISSING is None:
        return
    skip = pytest.mark.skip(reason=reference.MISSING)
    for item in items:
        if item.get_closest_marker("needs_pyca"):
            item.add_marker(skip)
