# Run in __main__'s namespace by SdkManager.instance(): routes uncaught exceptions
# of the main thread and of `threading` threads into the SDK log, keeping whatever
# hooks were there. (The exit clean-up is registered by the import.)
import sys
import threading
import traceback

_original_excepthook = sys.excepthook


def _kivo_excepthook(exc_type, exc_value, exc_tb):
    text = "".join(traceback.format_exception(exc_type, exc_value, exc_tb))
    try:
        import kivo_sdk
        kivo_sdk._log_python_crash(text)
    except Exception:
        pass
    _original_excepthook(exc_type, exc_value, exc_tb)


sys.excepthook = _kivo_excepthook

_original_threading_excepthook = threading.excepthook


def _kivo_threading_excepthook(args):
    text = "".join(traceback.format_exception(args.exc_type, args.exc_value, args.exc_traceback))
    try:
        import kivo_sdk
        kivo_sdk._log_python_crash(text)
    except Exception:
        pass
    _original_threading_excepthook(args)


threading.excepthook = _kivo_threading_excepthook
