"""The signed volume of a body, read from its X3D text."""

import re

_COORD_INDEX = re.compile(r"coordIndex='([^']*)'")
_POINTS = re.compile(r"<Coordinate point='([^']*)'")


def signed_volume(text):
    """The volume the polygons of the X3D text enclose: positive when they
    face out, negative for an unbounded set (a complement); 0 for no polygons.
    Coordinates come with the text's two decimals."""
    index = _COORD_INDEX.search(text)
    coords = _POINTS.search(text)
    if not index or not coords:
        return 0.0
    values = [float(v) for v in coords.group(1).split()]
    points = [values[i:i + 3] for i in range(0, len(values), 3)]
    total, face = 0.0, []
    for token in index.group(1).split():
        if token != "-1":
            face.append(int(token))
            continue
        a = points[face[0]]
        for i in range(1, len(face) - 1):
            b, c = points[face[i]], points[face[i + 1]]
            total += (a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0])
                      + a[2] * (b[0] * c[1] - b[1] * c[0]))
        face = []
    return total / 6.0
