# Minimal stand-in for the package's sibling module kestro.utils.widgets.shape,
# which is not part of this repository: a display widget for bodies. This one
# only records what it is given, so that callers of `show` can be used and
# checked without a notebook front end.
"""Display widget for geometric bodies (stand-in)."""

__all__ = ["ShapeConfig", "ShapeLayout"]


class ShapeConfig:
    """Display options of a shape widget."""

    def __init__(self, width=600, height=400, background="FFFFFF"):
        self.width = width
        self.height = height
        self.background = background

    def __repr__(self):
        return (f"ShapeConfig(width={self.width!r}, height={self.height!r}, "
                f"background={self.background!r})")


class ShapeLayout:
    """A widget over one body: keeps the body, the config exactly as given
    (None included) and every further keyword option."""

    def __init__(self, obj, config=None, **options):
        self.obj = obj
        self.config = config
        self.options = options

    def x3d(self):
        """The body's current X3D text."""
        return self.obj.to_x3d()
