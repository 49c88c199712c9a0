"""Feedback on long calls through tqdm (the optional ``progress`` extra)."""
import contextlib
import threading


def _tqdm(func):
    try:
        from tqdm.auto import tqdm
    except ImportError:
        raise ImportError(f"{func}: progress=True needs tqdm: pip install "
                          f"\"kestrun[progress]\"") from None
    return tqdm


@contextlib.contextmanager
def busy(func, enabled):
    """A bar that shows the elapsed time while one long native call runs.

    The call itself stays on the calling thread, so Ctrl-C reaches it as
    without the bar; a helper thread only redraws the bar.
    """
    if not enabled:
        yield
        return
    tqdm = _tqdm(func)
    bar = tqdm(total=1, desc=func, bar_format="{desc}: {elapsed} {postfix}")
    stop = threading.Event()

    def redraw():
        while not stop.wait(0.5):
            bar.refresh()

    t = threading.Thread(target=redraw, daemon=True)
    t.start()
    try:
        yield
        bar.update(1)
    finally:
        stop.set()
        t.join()
        bar.close()
