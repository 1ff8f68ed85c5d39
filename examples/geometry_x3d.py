"""Builds a small sample holder from parameter-driven bodies, combines them
with union (+), difference (-), intersection (*) and complement (unary -),
changes parameters, and writes each state as a complete X3D document.

    PYTHONPATH=<build>/python python3.12 examples/geometry_x3d.py [output-folder]

The output folder (default "out") receives holder_before.x3d and
holder_after.x3d; open them with any X3D viewer.
"""

import os
import re
import sys
from xml.sax.saxutils import quoteattr

from kestro.core.entities import parameter_obj
from kestro.scattering.geometry import gbox, gcone, gcylinder, gpyramid, gsphere

X3D_HEADER = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<X3D profile="Interchange" version="3.3">\n'
)


def x3d_document(shape, title):
    """A complete X3D document around the Shape text of a body; `title` may be
    any text (a body's name), quoted for the attribute."""
    return (X3D_HEADER
            + f'<head><meta name="title" content={quoteattr(title)}/></head>\n'
            + "<Scene>\n"
            + '<Viewpoint description="overview" position="0 -9 6" orientation="1 0 0 0.98"/>\n'
            + shape
            + "</Scene>\n"
            + "</X3D>\n")


def counts(shape):
    """(polygons, points) of a Shape text."""
    indices = re.search(r"coordIndex='([^']*)'", shape).group(1).split()
    coordinates = re.search(r"point='([^']*)'", shape).group(1).split()
    return indices.count("-1"), len(coordinates) // 3


def build():
    """The parameters a user would fit, and the holder body built from them."""
    p = {
        "plate width": parameter_obj.convert(4.0, "plate width"),
        "hole radius": parameter_obj.convert(0.6, "hole radius"),
        "dome radius": parameter_obj.convert(1.1, "dome radius"),
        "post height": parameter_obj.convert(1.2, "post height"),
    }
    plate = gbox(wx=p["plate width"], wy=p["plate width"], wz=0.4, color="8C8CD9", name="Plate")
    hole = gcylinder(radius=p["hole radius"], height=1.0, position=[-1.0, -1.0, 0.0], numslices=24,
                     color="D94C4C", name="Hole")
    # A dome: a sphere cut down to its upper half by intersecting it with a box.
    sphere = gsphere(radius=p["dome radius"], position=[0.8, 0.8, 0.2], numslices=20, numstacks=10,
                     color="4CB34C", name="Dome")
    upper = gbox(wx=3.0, wy=3.0, wz=1.5, position=[0.8, 0.8, 0.95], name="Upper half")
    dome = sphere * upper
    # A post with a slot: intersecting with the complement of a thin box
    # removes the slot, as a difference would.
    post = gcylinder(radius=0.35, height=p["post height"], position=[1.3, -1.3, 0.8], color="D9B34C", name="Post")
    slot = gbox(wx=0.15, wy=1.0, wz=0.8, position=[1.3, -1.3, 1.2], name="Slot")
    slotted_post = post * -slot
    marker = gcone(height=0.3, radius=0.3, position=[-1.3, 1.3, 0.5], color="4C8CD9", name="Marker")
    foot = gpyramid(wx_bot=0.8, wy_bot=0.8, wx_top=0.4, wy_top=0.4, height=0.5, position=[-1.3, 1.3, 0.45],
                    color="B34CB3", name="Foot")
    holder = (plate - hole) + dome + slotted_post + (foot + marker)
    holder.name = "Holder"
    return p, holder


def write(folder, name, body, title):
    shape = body.to_x3d()
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as out:
        out.write(x3d_document(shape, title))
    polygons, points = counts(shape)
    print(f"{path}: {polygons} polygons, {points} points")
    return shape


def main(argv):
    folder = argv[1] if len(argv) > 1 else "out"
    os.makedirs(folder, exist_ok=True)
    parameters, holder = build()
    print(f"{holder.name}: {len(holder.parameters)} parameters, settings "
          + ", ".join(f"{s.label}={s.value!r}" for s in holder.settings))
    before = write(folder, "holder_before.x3d", holder, "Sample holder")

    parameters["plate width"].value = 5.0
    parameters["hole radius"].value = 0.9
    parameters["post height"].value = 2.0
    print("changed: plate width 4.0 -> 5.0, hole radius 0.6 -> 0.9, post height 1.2 -> 2.0")
    after = write(folder, "holder_after.x3d", holder, "Sample holder, wider plate and hole")
    print("X3D text changed:", before != after)
    return 0 if before != after else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
