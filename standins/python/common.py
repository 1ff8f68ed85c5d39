# Minimal stand-in for the package's sibling module kestro.core.common, which is
# not part of this repository: text conversion between Python and the core,
# object representation, and the C entry through which the core calls a named
# method of a bound Python object.
"""Text conversion and object representation shared by the kestro modules."""

from kestro.core._common import __pyx_capi__  # noqa: F401  (capsule "cy_call_func")

__all__ = ["encode", "decode"]


def encode(text):
    """Answers `text` as UTF-8 bytes; bytes pass through unchanged."""
    if isinstance(text, (bytes, bytearray)):
        return bytes(text)
    return text.encode("utf-8")


def decode(data):
    """Answers UTF-8 `data` as str; invalid bytes become replacement characters."""
    if isinstance(data, str):
        return data
    return bytes(data).decode("utf-8", errors="replace")


def _repr_object(obj):
    """Representation of a wrapper object: its type, its name when it has one,
    and its identity."""
    kind = type(obj)
    try:
        name = obj.name
    except Exception:
        name = None
    label = f" {name!r}" if isinstance(name, str) else ""
    return f"<{kind.__module__}.{kind.__qualname__}{label} at {id(obj):#x}>"
