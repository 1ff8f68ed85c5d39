"""Helpers for tests that read the X3D text of bodies."""

import re

_COORD_INDEX = re.compile(r"coordIndex='([^']*)'")
_POINTS = re.compile(r"<Coordinate point='([^']*)'")
_COLORS = re.compile(r"<Color color='([^']*)'")


def faces(text):
    """The index lists of the polygons, in order."""
    groups, current = [], []
    for token in _COORD_INDEX.search(text).group(1).split():
        if token == "-1":
            groups.append(current)
            current = []
        else:
            current.append(int(token))
    return groups


def points(text):
    """The points as (x, y, z) tuples of floats."""
    values = [float(v) for v in _POINTS.search(text).group(1).split()]
    return [tuple(values[i:i + 3]) for i in range(0, len(values), 3)]


def colors(text):
    """One (r, g, b) text triple per polygon."""
    values = _COLORS.search(text).group(1).split()
    return [" ".join(values[i:i + 3]) for i in range(0, len(values), 3)]
