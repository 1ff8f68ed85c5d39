"""Every argument rule and error text of kestro.scattering.geometry: the body
functions' binding, coercion and checks, the position conversion, the calls
made to parameter_obj.convert, and the members of geometry_obj."""

import contextlib
import copy
import inspect
import pickle
import pydoc
import unittest

from kestro.core.common import _repr_object
from kestro.core.entities import parameter_obj
from kestro.scattering import geometry
from kestro.scattering.geometry import gbox, gcone, gcylinder, geometry_obj, gpyramid, gsphere
from kestro.utils.widgets.shape import ShapeConfig, ShapeLayout

import x3d_text

GEOMETRY_OBJ = "kestro.scattering.geometry.geometry_obj"
PARAMETER_OBJ = "kestro.core.entities.parameter_obj"
VERTEX_LENGTH = "Wrong vertex value, expected a list of 3d coordinates like (x, y, z)"
VERTEX_TYPE = "Wrong type of vertex value, expected list, tuple or None"
EMPTY = "Implementation is empty"


def incorrect(name, expected, got):
    return f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


class Tagged:
    """A parameter-like value that convert refuses with its own tag."""

    def __init__(self, tag):
        self.tag = tag

    def __float__(self):
        raise ValueError(self.tag)


class Text(str):
    pass


@contextlib.contextmanager
def spied_convert(answer=None, fail_on=None):
    """Replaces parameter_obj.convert: records (value, label) of every call,
    answers `answer(value, label)` when given, raises for label `fail_on`."""
    calls = []
    original = parameter_obj.__dict__["convert"]
    real = parameter_obj.convert

    def convert(value, label):
        calls.append((value, label))
        if label == fail_on:
            raise LookupError(label)
        if answer is not None:
            return answer(value, label)
        return real(value, label)

    parameter_obj.convert = staticmethod(convert)
    try:
        yield calls
    finally:
        parameter_obj.convert = original


class ErrorTable(unittest.TestCase):
    def check(self, cases):
        for label, call, kind, message in cases:
            with self.subTest(label):
                with self.assertRaises(kind) as caught:
                    call()
                self.assertIs(type(caught.exception), kind)
                self.assertEqual(str(caught.exception), message)


class BodyFunctionErrors(ErrorTable):
    def test_binding(self):
        box10 = (2, 2, 2, None, 0.0, 0.0, 0.0, "FFFFFF", "Box", "")
        self.check([
            ("box 11 positional", lambda: gbox(*box10, 1), TypeError,
             "gbox() takes at most 10 positional arguments (11 given)"),
            ("sphere 8 positional", lambda: gsphere(1, None, 16, 8, "F", "S", "", 1), TypeError,
             "gsphere() takes at most 7 positional arguments (8 given)"),
            ("cylinder 11 positional", lambda: gcylinder(*range(11)), TypeError,
             "gcylinder() takes at most 10 positional arguments (11 given)"),
            ("cone 11 positional", lambda: gcone(*range(11)), TypeError,
             "gcone() takes at most 10 positional arguments (11 given)"),
            ("pyramid 13 positional", lambda: gpyramid(*range(13)), TypeError,
             "gpyramid() takes at most 12 positional arguments (13 given)"),
            ("unexpected keyword", lambda: gbox(depth=1), TypeError,
             "gbox() got an unexpected keyword argument 'depth'"),
            ("keyword of another function", lambda: gsphere(height=1), TypeError,
             "gsphere() got an unexpected keyword argument 'height'"),
            ("duplicate keyword", lambda: gbox(2, wx=3), TypeError,
             "gbox() got multiple values for keyword argument 'wx'"),
            ("duplicate text keyword", lambda: gcone(*range(8), "n", name="x"), TypeError,
             "gcone() got multiple values for keyword argument 'name'"),
        ])
        self.assertEqual(gbox(*box10).name, "Box")

    def test_texts_must_be_exact_str(self):
        self.check([
            ("color None", lambda: gbox(color=None), TypeError, incorrect("color", "str", "NoneType")),
            ("name None", lambda: gsphere(name=None), TypeError, incorrect("name", "str", "NoneType")),
            ("notes bytes", lambda: gcone(notes=b"x"), TypeError, incorrect("notes", "str", "bytes")),
            ("str subclass", lambda: gpyramid(name=Text("P")), TypeError, incorrect("name", "str", "Text")),
            ("color before name", lambda: gcylinder(color=1, name=2), TypeError, incorrect("color", "str", "int")),
            ("texts before conversion", lambda: gbox(wx="bad", name=5), TypeError, incorrect("name", "str", "int")),
        ])
        body = gbox(color="", name="", notes="")
        self.assertEqual([s.value for s in body.settings], ["", "", ""])
        self.assertEqual(gbox(color="not hex").settings[2].value, "not hex")

    def test_integer_arguments(self):
        slices = "Setting Number of slices: Initial value is out of boundaries"
        stacks = "Setting Number of stacks: Initial value is out of boundaries"
        self.check([
            ("text count", lambda: gsphere(numslices="16"), TypeError, incorrect("numslices", "int", "str")),
            ("None count", lambda: gcone(numslices=None), TypeError, incorrect("numslices", "int", "NoneType")),
            ("text stacks", lambda: gsphere(numstacks="8"), TypeError, incorrect("numstacks", "int", "str")),
            ("coercion before texts", lambda: gsphere(numslices="x", name=None), TypeError,
             incorrect("numslices", "int", "str")),
            ("slices below 5", lambda: gsphere(numslices=4), RuntimeError, slices),
            ("float truncates to 4", lambda: gsphere(numslices=4.9), RuntimeError, slices),
            ("True is 1", lambda: gcylinder(numslices=True), RuntimeError, slices),
            ("slices reported first", lambda: gsphere(numslices=3, numstacks=3), RuntimeError, slices),
            ("stacks below 5", lambda: gsphere(numstacks=4), RuntimeError, stacks),
            ("negative", lambda: gcone(numslices=-5), RuntimeError, slices),
            ("beyond 32 bits", lambda: gsphere(numslices=2 ** 31), OverflowError, "value too large to convert to int"),
            ("below 32 bits", lambda: gcone(numslices=-2 ** 31 - 1), OverflowError,
             "value too large to convert to int"),
            ("beyond 64 bits", lambda: gcylinder(numslices=2 ** 64), OverflowError,
             "Python int too large to convert to C long"),
            ("NaN", lambda: gsphere(numstacks=float("nan")), ValueError, "cannot convert float NaN to integer"),
        ])
        self.assertEqual([s.value for s in gsphere(numslices=5, numstacks=5).settings][2:4], [5, 5])
        self.assertEqual(gcylinder(numslices=2 ** 31 - 1).settings[2].value, 2 ** 31 - 1)

    def test_conversion_errors(self):
        self.check([
            ("size refused by convert", lambda: gbox(wx="wide"), TypeError, "must be real number, not str"),
            ("wx_top converted before wy_bot", lambda: gpyramid(wy_bot=Tagged("wy_bot"), wx_top=Tagged("wx_top")),
             ValueError, "wx_top"),
            ("radius before position", lambda: gsphere(Tagged("radius"), position="bad"), ValueError, "radius"),
            ("position before angles", lambda: gcylinder(position=[1], yaw=Tagged("yaw")), ValueError,
             VERTEX_LENGTH),
            ("empty parameter as size", lambda: gbox(wz=parameter_obj()), RuntimeError, EMPTY),
            ("empty parameter as coordinate", lambda: gsphere(position=[0, parameter_obj(), 0]), RuntimeError, EMPTY),
        ])

    def test_position_errors(self):
        self.check([
            ("two values", lambda: gbox(position=[1, 2]), ValueError, VERTEX_LENGTH),
            ("four values", lambda: gbox(position=(1, 2, 3, 4)), ValueError, VERTEX_LENGTH),
            ("empty list", lambda: gcone(position=[]), ValueError, VERTEX_LENGTH),
            ("string", lambda: gbox(position="xyz"), TypeError, VERTEX_TYPE),
            ("dict", lambda: gsphere(position={0: 1, 1: 2, 2: 3}), TypeError, VERTEX_TYPE),
            ("set", lambda: gpyramid(position={1, 2, 3}), TypeError, VERTEX_TYPE),
            ("number", lambda: gcylinder(position=0), TypeError, VERTEX_TYPE),
            ("coordinate refused", lambda: gbox(position=(0, "y", 0)), TypeError, "must be real number, not str"),
        ])

    def test_convert_answering_something_else(self):
        for label, answer, type_name in [("number", lambda v, l: 5, "int"), ("None", lambda v, l: None, "NoneType"),
                                         ("a body", lambda v, l: geometry_obj(), GEOMETRY_OBJ)]:
            message = f"Cannot convert {type_name} to {PARAMETER_OBJ}"
            with self.subTest(label):
                with spied_convert(answer=answer):
                    with self.assertRaises(TypeError) as caught:
                        gsphere(radius=1)
                self.assertEqual(str(caught.exception), message)

    def test_convert_answering_something_else_for_a_coordinate(self):
        real = parameter_obj.convert

        def answer(value, label):
            return 7 if label.endswith(" Y") else real(value, label)

        with spied_convert(answer=answer):
            with self.assertRaises(TypeError) as caught:
                gbox()
        self.assertEqual(str(caught.exception), f"Cannot convert int to {PARAMETER_OBJ}")


class ConvertCalls(unittest.TestCase):
    def test_labels_values_and_order(self):
        pos = [" Position X", " Position Y", " Position Z"]
        angles = [" Yaw", " Pitch", " Roll"]
        cases = [
            ("box", gbox, "Box", [" Wx", " Wy", " Wz"] + pos + angles, [2, 2, 2] + [0.0] * 6),
            ("sphere", gsphere, "Sphere", [" radius"] + pos, [1, 0.0, 0.0, 0.0]),
            ("cylinder", gcylinder, "Cylinder", [" radius", " Height"] + pos + angles, [1, 1] + [0.0] * 6),
            ("cone", gcone, "Cone", [" height", " radius"] + pos + angles, [1, 1] + [0.0] * 6),
            ("pyramid", gpyramid, "Pyramid",
             [" wx bottom", " wx top", " wy bottom", " wy top", " Height"] + pos + angles, [1] * 5 + [0.0] * 6),
        ]
        for label, function, stem, suffixes, values in cases:
            with self.subTest(label):
                with spied_convert() as calls:
                    function()
                self.assertEqual([c[1] for c in calls], [stem + s for s in suffixes])
                self.assertEqual([c[0] for c in calls], values)
                self.assertEqual([type(c[0]) for c in calls], [type(v) for v in values])

    def test_pyramid_passes_the_given_values_in_conversion_order(self):
        with spied_convert() as calls:
            gpyramid(11, 12, 13, 14, 15, name="P")
        self.assertEqual(calls[:5], [(11, "P wx bottom"), (13, "P wx top"), (12, "P wy bottom"),
                                     (14, "P wy top"), (15, "P Height")])

    def test_tuple_and_list_positions_convert_alike(self):
        with spied_convert() as as_list:
            gsphere(position=[1, 2.5, -3], name="S")
        with spied_convert() as as_tuple:
            gsphere(position=(1, 2.5, -3), name="S")
        self.assertEqual(as_list, as_tuple)
        self.assertEqual(as_list[1:], [(1, "S Position X"), (2.5, "S Position Y"), (-3, "S Position Z")])

    def test_failing_coordinate_stops_the_conversion(self):
        with spied_convert(fail_on="Box Position Y") as calls:
            with self.assertRaises(LookupError) as caught:
                gbox()
        self.assertEqual(str(caught.exception), "Box Position Y")
        self.assertEqual([c[1] for c in calls][-2:], ["Box Position X", "Box Position Y"])

    def test_subclass_of_list_and_tuple_accepted(self):
        class Triple(tuple):
            pass

        class Points(list):
            pass

        self.assertEqual(len(gbox(position=Triple((1, 2, 3))).parameters), 9)
        self.assertEqual(len(gbox(position=Points([1, 2, 3])).parameters), 9)

    def test_a_given_parameter_is_followed(self):
        x = parameter_obj.convert(0, "x")
        body = gbox(position=[x, 0, 0])
        self.assertEqual(body.parameters[3].get_hash_int(), x.get_hash_int())
        x.value = 10
        self.assertEqual({p[0] for p in x3d_text.points(body.to_x3d())}, {9.0, 11.0})


class Introspection(unittest.TestCase):
    def test_defaults_and_annotations(self):
        pl, obj, i, s = "ParameterLike", "object", "int", "str"
        cases = [
            (gbox, (2, 2, 2, None, 0.0, 0.0, 0.0, "FFFFFF", "Box", ""),
             dict(wx=pl, wy=pl, wz=pl, position=obj, yaw=pl, pitch=pl, roll=pl, color=s, name=s, notes=s)),
            (gsphere, (1, None, 16, 8, "FFFFFF", "Sphere", ""),
             dict(radius=pl, position=obj, numslices=i, numstacks=i, color=s, name=s, notes=s)),
            (gcylinder, (1, 1, None, 0.0, 0.0, 0.0, 16, "FFFFFF", "Cylinder", ""),
             dict(radius=pl, height=pl, position=obj, yaw=pl, pitch=pl, roll=pl, numslices=i, color=s, name=s,
                  notes=s)),
            (gcone, (1, 1, None, 0.0, 0.0, 0.0, 16, "FFFFFF", "Cone", ""),
             dict(height=pl, radius=pl, position=obj, yaw=pl, pitch=pl, roll=pl, numslices=i, color=s, name=s,
                  notes=s)),
            (gpyramid, (1, 1, 1, 1, 1, None, 0.0, 0.0, 0.0, "FFFFFF", "Pyramid", ""),
             dict(wx_bot=pl, wy_bot=pl, wx_top=pl, wy_top=pl, height=pl, position=obj, yaw=pl, pitch=pl, roll=pl,
                  color=s, name=s, notes=s)),
        ]
        for function, defaults, annotations in cases:
            with self.subTest(function.__name__):
                self.assertEqual(function.__defaults__, defaults)
                self.assertEqual([type(d) for d in function.__defaults__], [type(d) for d in defaults])
                self.assertEqual(function.__annotations__, dict(annotations, **{"return": "geometry_obj"}))
                self.assertEqual(list(function.__annotations__), list(annotations) + ["return"])
                self.assertEqual(function.__module__, "kestro.scattering.geometry")
                word = function.__name__[1:]
                self.assertIn(f"Creates a {word} geometry.", function.__doc__)
                self.assertIn(f"A geometry_obj representing the {word}.", function.__doc__)

    def test_module_attributes(self):
        self.assertEqual(geometry.__all__, ["gbox", "gsphere", "gcylinder", "gcone", "gpyramid"])
        capsule = geometry.__pyx_capi__["list_to_vertex"]
        self.assertIn('"kestro::scattering::vertex_t (PyObject *, PyObject *)"', repr(capsule))
        self.assertIn("__pyx_vtable__", geometry_obj.__dict__)
        self.assertEqual(geometry_obj.__basicsize__, 32)
        self.assertEqual(geometry_obj.to_x3d.__annotations__, {"return": "str"})
        self.assertEqual(geometry_obj.show.__defaults__, (None,))

    def test_signatures_for_inspect_and_help(self):
        import kestro.iterators
        import kestro.project
        P = inspect.Parameter
        cases = [
            # function, parameters as (name, default or P.empty), collects keywords, return annotation
            (gcone, [("height", 1), ("radius", 1), ("position", None), ("yaw", 0.0), ("pitch", 0.0),
                     ("roll", 0.0), ("numslices", 16), ("color", "FFFFFF"), ("name", "Cone"), ("notes", "")],
             False, "geometry_obj"),
            (geometry_obj.show, [("self", P.empty), ("config", None)], True, P.empty),
            (geometry_obj.to_x3d, [("self", P.empty)], False, "str"),
            (kestro.project.project_obj.entity_node, [("self", P.empty), ("key", P.empty), ("depth", 1)], False,
             kestro.project.project_obj.entity_node.__annotations__.get("return", P.empty)),
            (kestro.project.session_project, [], False,
             kestro.project.session_project.__annotations__.get("return", P.empty)),
        ]
        for function, parameters, collects, returned in cases:
            with self.subTest(function.__qualname__):
                signature = inspect.signature(function)
                expected = [(name, default) for name, default in parameters]
                found = [(p.name, p.default) for p in signature.parameters.values() if p.kind is not P.VAR_KEYWORD]
                self.assertEqual(found, expected)
                self.assertTrue(all(p.kind in (P.POSITIONAL_OR_KEYWORD, P.VAR_KEYWORD)
                                    for p in signature.parameters.values()))
                self.assertEqual([p.name for p in signature.parameters.values() if p.kind is P.VAR_KEYWORD],
                                 ["kwargs"] if collects else [])
                self.assertEqual(signature.return_annotation, returned)
                # Whatever the signature says binds as a call does.
                signature.bind(*[object() for name, default in parameters if default is P.empty])
        self.assertEqual(inspect.signature(gbox).parameters["wx"].annotation, "ParameterLike")
        self.assertEqual(list(inspect.signature(gbox().to_x3d).parameters), [])  # bound: no self
        self.assertEqual(list(inspect.signature(gbox().show).parameters), ["config", "kwargs"])
        self.assertIn("gsphere(radius: 'ParameterLike' = 1, position: 'object' = None",
                      pydoc.render_doc(gsphere, renderer=pydoc.plaintext))

    def test_functions_pickle_and_copy_by_reference(self):
        import kestro.iterators
        import kestro.project
        functions = [gbox, gpyramid, geometry_obj.to_x3d, kestro.iterators.iterate_entities,
                     kestro.iterators.reset_parameter, kestro.project.session_project,
                     kestro.project.project_obj.insert_entity]
        for function in functions:
            with self.subTest(function.__qualname__):
                for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                    self.assertIs(pickle.loads(pickle.dumps(function, protocol)), function)
                self.assertIs(copy.copy(function), function)
                self.assertIs(copy.deepcopy({"factory": [function]})["factory"][0], function)
        # A method bound to a body still carries the body, which refuses.
        with self.assertRaisesRegex(TypeError, "no default __reduce__"):
            copy.deepcopy(gbox().to_x3d)


class GeometryObjMembers(ErrorTable):
    def test_empty_wrapper(self):
        for label, empty in [("no arguments", geometry_obj()), ("any arguments", geometry_obj(1, 2, key=3))]:
            with self.subTest(label):
                self.assertEqual(empty.name, "")
                self.assertEqual(empty.parameters, [])
                self.assertEqual(empty.settings, [])
                empty.name = "ignored"
                self.assertEqual(empty.name, "")
        empty, body = geometry_obj(), gbox()
        self.check([
            ("to_x3d", empty.to_x3d, RuntimeError, EMPTY),
            ("complement", lambda: -empty, RuntimeError, EMPTY),
            ("union left", lambda: empty + body, RuntimeError, EMPTY),
            ("union right", lambda: body + empty, RuntimeError, EMPTY),
            ("difference", lambda: body - empty, RuntimeError, EMPTY),
            ("intersection", lambda: empty * body, RuntimeError, EMPTY),
        ])

    def test_operator_type_errors(self):
        body = gbox()
        self.check([
            ("plus number", lambda: body + 3, TypeError, incorrect("p2", GEOMETRY_OBJ, "int")),
            ("plus None", lambda: body + None, TypeError, incorrect("p2", GEOMETRY_OBJ, "NoneType")),
            ("minus text", lambda: body - "x", TypeError, incorrect("p2", GEOMETRY_OBJ, "str")),
            ("times float", lambda: body * 1.5, TypeError, incorrect("p2", GEOMETRY_OBJ, "float")),
            ("method call", lambda: body.__mul__(2), TypeError, incorrect("p2", GEOMETRY_OBJ, "int")),
            ("method without operand", lambda: body.__add__(), TypeError,
             "__add__() takes exactly 1 positional argument (0 given)"),
            ("number plus body", lambda: 3 + body, TypeError,
             f"unsupported operand type(s) for +: 'int' and '{GEOMETRY_OBJ}'"),
            ("number times body", lambda: 2 * body, TypeError,
             f"unsupported operand type(s) for *: 'int' and '{GEOMETRY_OBJ}'"),
        ])

    def test_no_argument_methods(self):
        body = gbox()
        self.check([
            ("to_x3d positional", lambda: body.to_x3d(1), TypeError,
             "to_x3d() takes exactly 0 positional arguments (1 given)"),
            ("to_x3d keyword", lambda: body.to_x3d(fmt=1), TypeError,
             "to_x3d() got an unexpected keyword argument 'fmt'"),
            ("on_value_changed positional", lambda: body.on_value_changed(1), TypeError,
             "on_value_changed() takes exactly 0 positional arguments (1 given)"),
            ("on_state_changed keyword", lambda: body.on_state_changed(x=1), TypeError,
             "on_state_changed() got an unexpected keyword argument 'x'"),
            ("__reduce__ positional", lambda: body.__reduce__(1), TypeError,
             "__reduce__() takes exactly 0 positional arguments (1 given)"),
            ("unbound on another object", lambda: geometry_obj.to_x3d(5), TypeError,
             f"descriptor 'to_x3d' for '{GEOMETRY_OBJ}' objects doesn't apply to a 'int' object"),
        ])
        self.assertIsNone(body.on_value_changed())
        self.assertIsNone(body.on_state_changed())

    def test_pickling_refused(self):
        refused = "no default __reduce__ due to non-trivial __cinit__"
        body = gbox()
        self.check([
            ("pickle", lambda: pickle.dumps(body), TypeError, refused),
            ("copy", lambda: copy.copy(body), TypeError, refused),
            ("deepcopy", lambda: copy.deepcopy(body), TypeError, refused),
            ("__reduce__", body.__reduce__, TypeError, refused),
            ("__setstate__", lambda: body.__setstate__({}), TypeError, refused),
            ("__setstate__ without argument", lambda: body.__setstate__(), TypeError,
             "__setstate__() takes exactly 1 positional argument (0 given)"),
        ])

    def test_show(self):
        body = gbox()
        layout = body.show()
        self.assertIs(type(layout), ShapeLayout)
        self.assertIs(layout.obj, body)
        self.assertIsNone(layout.config)
        self.assertEqual(layout.options, {})
        config = ShapeConfig(width=10)
        layout = body.show(config, height=5, title="t")
        self.assertIs(layout.config, config)
        self.assertEqual(layout.options, {"height": 5, "title": "t"})
        self.assertIs(body.show(config=config).config, config)
        self.check([
            ("config not a ShapeConfig", lambda: body.show(5), TypeError, "config must be a ShapeConfig instance"),
            ("config keyword", lambda: body.show(config="x"), TypeError, "config must be a ShapeConfig instance"),
            ("two positional", lambda: body.show(config, 2), TypeError,
             "show() takes at most 1 positional argument (2 given)"),
            ("config twice", lambda: body.show(config, config=config), TypeError,
             "show() got multiple values for keyword argument 'config'"),
        ])

    def test_name_property(self):
        body = gbox()
        self.check([
            ("None", lambda: setattr(body, "name", None), TypeError, incorrect("val", "str", "NoneType")),
            ("int", lambda: setattr(body, "name", 3), TypeError, incorrect("val", "str", "int")),
            ("str subclass", lambda: setattr(body, "name", Text("x")), TypeError, incorrect("val", "str", "Text")),
            ("delete", lambda: delattr(body, "name"), NotImplementedError, "__del__"),
        ])
        self.assertEqual(body.name, "Box")
        self.check([
            ("parameters read-only", lambda: setattr(body, "parameters", []), AttributeError,
             f"attribute 'parameters' of '{GEOMETRY_OBJ}' objects is not writable"),
        ])

    def test_repr_and_identity(self):
        body = gbox(name="R")
        self.assertEqual(repr(body), _repr_object(body))
        self.assertIn("'R'", repr(body))
        self.assertNotEqual(body.parameters[0], body.parameters[0])
        self.assertEqual(body.parameters[0].get_hash_int(), body.parameters[0].get_hash_int())

    def test_subclass(self):
        class Body(geometry_obj):
            pass

        sub = Body()
        self.assertEqual(sub.parameters, [])
        with self.assertRaises(RuntimeError):
            sub + gbox()
        self.assertIs(type(gbox() + gbox()), geometry_obj)


if __name__ == "__main__":
    unittest.main()
