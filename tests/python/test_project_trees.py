"""The two tree views of a project_obj: entity node trees, whose nodes carry
live wrappers, the identity of the implementation class and the visible
children found by the core's walk; and dependency trees, whose nodes below
the project root come from kestro.core.entities._dependency_node_for_object
(the stand-in echoes the depth it is asked with)."""

import contextlib
import unittest

import kestro.project
from kestro.core import array, entities
from kestro.project import project_obj, session_project
from kestro.scattering import shape
from kestro.scattering.geometry import gbox, geometry_obj, gsphere

from project_kinds import ENTITY_KINDS

NODE_KEYS = ["id", "path", "key", "kind", "name", "hash", "openable", "has_children", "children", "entity",
             "handler_type_hash", "handler_type_name"]


def parameter(value, name):
    return entities.parameter_obj.convert(value, name)


@contextlib.contextmanager
def patched(owner, name, value):
    """Sets owner.name to value for the block (deleting it when value is None)."""
    had = name in vars(owner)
    old = vars(owner).get(name)
    if value is None:
        delattr(owner, name)
    else:
        setattr(owner, name, value)
    try:
        yield
    finally:
        if had:
            setattr(owner, name, old)
        elif hasattr(owner, name):
            delattr(owner, name)


def independence_by_name(parameter_obj):
    """An "independent" attribute decided by the parameter's name: names
    starting with "hidden" are independent, "bad" raise ValueError, "stop"
    KeyboardInterrupt, "gone" AttributeError; others are not independent."""
    def independent(self):
        name = self.name
        for prefix, error in (("bad", ValueError), ("stop", KeyboardInterrupt), ("gone", AttributeError)):
            if name.startswith(prefix):
                raise error(name)
        return name.startswith("hidden")
    return property(independent)


class EntityNodeTrees(unittest.TestCase):
    def setUp(self):
        self.project = session_project()

    def test_empty_project_root(self):
        root = self.project.entity_node_tree()
        self.assertEqual(list(root), NODE_KEYS)
        self.assertEqual(root, {
            "id": f"project:{id(self.project)}:root", "path": "root", "key": "", "kind": "Project",
            "name": "Project", "hash": 0, "openable": False, "has_children": False, "children": [],
            "entity": self.project, "handler_type_hash": 0, "handler_type_name": ""})
        self.assertIs(root["entity"], self.project)

    def test_entities_then_variables_at_the_top(self):
        self.project.insert_entity("b", gbox(name="Holder"))
        self.project.insert_entity("u", gbox() + gsphere())
        self.project.insert_variable("v", entities.variable_obj.make("q", 1.5))
        self.project.insert_double_array("arr", array.double_array_obj.from_list([1.0]))
        children = self.project.entity_node_tree()["children"]
        self.assertEqual(len(children), 3)
        entity_nodes = sorted(children[:2], key=lambda node: node["key"])
        self.assertEqual([(n["path"], n["kind"], n["name"], n["children"]) for n in entity_nodes],
                         [("root", "geometry", "Holder", []), ("root", "geometry", "u", [])])
        variable = children[2]
        self.assertEqual((variable["path"], variable["kind"], variable["key"], variable["name"], variable["id"]),
                         ("root/entity:2", "variable", "v", "q", "variable:0:root/entity:2"))
        self.assertEqual((variable["handler_type_hash"], variable["handler_type_name"]), (0, ""))
        self.assertEqual(variable["entity"].value, 1.5)
        for node in children:
            self.assertEqual(list(node), NODE_KEYS)
            self.assertIs(node["openable"], True)

    def test_a_union_at_depth_one_has_its_two_operands(self):
        self.project.insert_entity("u", gbox() + gsphere())
        node = self.project.entity_node("u", 1)
        self.assertEqual((node["kind"], node["path"], node["id"], node["has_children"]),
                         ("geometry", "root", "geometry:0:root", True))
        self.assertIsInstance(node["entity"], geometry_obj)
        self.assertEqual([c["path"] for c in node["children"]], ["root/entity:0", "root/entity:1"])
        self.assertEqual([c["name"] for c in node["children"]], ["Box", "Sphere"])
        for child in node["children"]:
            self.assertEqual((child["children"], child["has_children"], child["openable"], child["key"]),
                             ([], False, True, ""))
            self.assertIsInstance(child["entity"], geometry_obj)
            self.assertIsInstance(child["handler_type_hash"], int)
            self.assertNotEqual(child["handler_type_hash"], 0)
        names = {node["handler_type_name"]} | {c["handler_type_name"] for c in node["children"]}
        self.assertEqual(len(names), 3, names)  # union, box and sphere are three implementation classes
        self.assertTrue(all(isinstance(n, str) and n for n in names))

    def test_a_node_for_every_entity_kind(self):
        for label, kind, make in ENTITY_KINDS:
            self.project.insert_entity(label, make())
        nodes = {node["key"]: node for node in self.project.entity_node_tree(2)["children"]}
        self.assertEqual(sorted(nodes), sorted(label for label, _, _ in ENTITY_KINDS))
        for label, kind, _ in ENTITY_KINDS:
            with self.subTest(label):
                node = nodes[label]
                self.assertIs(type(node["entity"]), kind)
                self.assertEqual(node["kind"], kind.__name__.replace("_obj", ""))
                self.assertTrue(node["handler_type_name"])
                self.assertEqual(self.project.entity_dependency_tree(label)["kind"], kind.__name__)

    def test_depth_limits_and_the_whole_tree_at_depth_two(self):
        self.project.insert_entity("u", gbox() + gsphere())
        for depth in (0, -1, -2**31):
            with self.subTest(depth=depth):
                self.assertEqual(self.project.entity_node("u", depth)["children"], [])
        top = self.project.entity_node_tree(2)["children"]
        self.assertEqual([c["path"] for c in top[0]["children"]], ["root/entity:0", "root/entity:1"])
        for depth in (-3, -2**31):
            self.assertEqual(self.project.entity_node_tree(depth)["children"][0]["children"], [])
            self.assertEqual(self.project.dependency_tree(depth)["children"][0]["depth"], 0)
        deep = self.project.entity_node("u", 2)["children"][0]["children"]
        self.assertTrue(deep)
        self.assertEqual([c["path"] for c in deep[:2]], ["root/entity:0/entity:0", "root/entity:0/entity:1"])

    def test_visibility_of_parameter_children(self):
        cases = [
            ("not independent", "plain", True),
            ("independent", "hidden", False),
            ("raising ValueError", "bad", True),
            ("without the attribute", "gone", True),
        ]
        with patched(entities.parameter_obj, "independent", independence_by_name(entities.parameter_obj)):
            for label, name, visible in cases:
                with self.subTest(label):
                    holder = shape.shape_obj.make("s", [parameter(1, "first"), parameter(2, name), parameter(3, "last")])
                    self.project.insert_entity(label, holder)
                    children = self.project.entity_node(label)["children"]
                    expected = ["first", name, "last"] if visible else ["first", "last"]
                    self.assertEqual([c["name"] for c in children], expected)
                    self.assertEqual([c["path"] for c in children], [f"root/entity:{i}" for i in range(len(expected))])
            self.project.insert_entity("k", shape.shape_obj.make("s", [parameter(1, "stop")]))
            with self.assertRaises(KeyboardInterrupt):
                self.project.entity_node("k")

    def test_hash_of_a_node(self):
        self.project.insert_entity("p", parameter(2, "p"))
        good = self.project.entity_node("p")
        self.assertEqual(good["hash"], self.project.get_entity("p").get_hash_int())
        self.assertEqual(good["id"], f"parameter:{good['hash']}:root")

        def raising(error):
            def get_hash_int(self):
                raise error("no identity")
            return get_hash_int

        for label, value, expected in [("RuntimeError", raising(RuntimeError), 0),
                                       ("not callable", 7, 0),
                                       ("a float", lambda self: 4.9, 4),
                                       ("not a number", lambda self: "x", 0)]:
            with self.subTest(label), patched(entities.parameter_obj, "get_hash_int", value):
                node = self.project.entity_node("p")
                self.assertEqual((node["hash"], node["id"]), (expected, f"parameter:{expected}:root"))
        with patched(entities.parameter_obj, "get_hash_int", raising(KeyboardInterrupt)):
            with self.assertRaises(KeyboardInterrupt):
                self.project.entity_node("p")

    def test_names_of_nodes(self):
        constraint = entities.constraint_obj.make([parameter(1, "c")])
        self.assertFalse(hasattr(constraint, "name"))
        self.project.insert_entity("", constraint)
        self.project.insert_entity("c", constraint)
        self.assertEqual(self.project.entity_node("")["name"], "constraint")
        self.assertEqual(self.project.entity_node("")["key"], "")
        self.assertEqual(self.project.entity_node("c")["name"], "c")
        self.project.insert_entity("named", gbox(name="Cup"))
        self.assertEqual(self.project.entity_node("named")["name"], "Cup")
        with patched(shape.shape_obj, "name", property(lambda self: 42)):
            self.project.insert_entity("s", shape.shape_obj.make("s", []))
            self.assertEqual(self.project.entity_node("s")["name"], "42")
        with patched(shape.shape_obj, "name", property(lambda self: 1 / 0)):
            with self.assertRaises(ZeroDivisionError):
                self.project.entity_node("s")

    def test_keys_that_hold_no_entity(self):
        self.project.insert_double_array("a", array.double_array_obj.from_list([1.0, 2.0]))
        node = self.project.entity_node("a", 3)
        self.assertEqual((node["kind"], node["children"], node["handler_type_hash"], node["handler_type_name"]),
                         ("double_array", [], 0, ""))
        self.assertIsInstance(node["entity"], array.double_array_obj)
        with self.assertRaises(KeyError) as caught:
            self.project.entity_node("k")
        self.assertEqual(caught.exception.args, ("project key not found: 'k'",))

    def test_argument_errors(self):
        cases = [
            (lambda: self.project.entity_node(3), TypeError,
             "Argument 'key' has incorrect type (expected str, got int)"),
            (lambda: self.project.entity_node("k", 2**31), OverflowError, "value too large to convert to int"),
            (lambda: self.project.entity_node_tree("1"), TypeError, "'str' object cannot be interpreted as an integer"),
            (lambda: project_obj().entity_node_tree(), RuntimeError, "Implementation is empty"),
            (lambda: project_obj().entity_node("k"), RuntimeError, "Implementation is empty"),
        ]
        for index, (call, error, text) in enumerate(cases):
            with self.subTest(index):
                with self.assertRaises(error) as caught:
                    call()
                self.assertEqual(str(caught.exception), text)
        self.assertEqual(project_obj.entity_node.__defaults__, (1,))
        self.assertEqual(project_obj.entity_node_tree.__annotations__, {"return": "dict"})
        self.assertEqual(project_obj.entity_node.__doc__,
                         "Return a wrapper-bearing native entity tree for a keyed project entry.")

    def test_a_subclass_decides_what_the_tree_holds(self):
        real = session_project()
        real.insert_entity("real", gbox())
        real.insert_variable("var", entities.variable_obj.make("x"))

        class View(project_obj):
            def get_entity(self, key):
                return real.get_entity(key)

            def get_variable(self, key):
                return real.get_variable(key)

            def entity_keys(self):
                return ["real", "missing"]

            def session_keys(self):
                return sorted(real.session_keys())

        view = View()
        children = view.entity_node_tree()["children"]
        self.assertEqual([(c["key"], c["path"]) for c in children], [("real", "root"), ("var", "root/entity:1")])

        class BadKeys(View):
            def session_keys(self):
                return ["var", 5]

        with self.assertRaises(TypeError) as caught:
            BadKeys().entity_node_tree()
        self.assertEqual(str(caught.exception), "Expected str, got int")

    def test_an_entry_whose_type_name_is_no_str_is_refused(self):
        for label, name in [("int subclass", type("Kind", (int,), {"replace": lambda self, old, new: self})(2**200)),
                            ("int", 5)]:
            with self.subTest(label):
                class Meta(type):
                    __name__ = property(lambda cls: name)

                class Odd(metaclass=Meta):
                    pass

                class Holder(project_obj):
                    def get_entity(self, key):
                        return Odd()

                    def entity_keys(self):
                        return ["k"]

                    def session_keys(self):
                        return ["k"]

                with self.assertRaises((TypeError, AttributeError)):
                    Holder().entity_node("k")
                # The whole tree leaves out an entry that fails so.
                self.assertEqual(Holder().entity_node_tree()["children"], [])

    def test_the_whole_tree_asks_for_the_entity_keys_a_fixed_number_of_times(self):
        real = session_project()
        for i in range(40):
            real.insert_variable(f"v{i:02d}", entities.variable_obj.make(f"v{i}"))
        real.insert_entity("e", gbox())
        calls = []

        class Counting(project_obj):
            def get_entity(self, key):
                return real.get_entity(key)

            def get_variable(self, key):
                return real.get_variable(key)

            def entity_keys(self):
                calls.append(1)
                return real.entity_keys()

            def session_keys(self):
                return real.session_keys()

        for tree in (Counting().entity_node_tree, Counting().dependency_tree):
            calls.clear()
            self.assertEqual(len(tree()["children"]), 41)
            self.assertEqual(len(calls), 2)

    def test_a_long_chain_is_built_without_deep_recursion(self):
        body = gbox()
        for _ in range(600):
            body = body + gbox()
        self.project.insert_entity("chain", body)
        node = self.project.entity_node("chain", 10**9)
        levels = 0
        while node["children"]:
            node = node["children"][0]
            levels += 1
        self.assertGreaterEqual(levels, 600)


class DependencyTrees(unittest.TestCase):
    def setUp(self):
        self.project = session_project()

    def test_empty_project_root(self):
        root = self.project.dependency_tree()
        self.assertEqual(root, {"id": f"project:{id(self.project)}", "path": "root", "key": "", "kind": "Project",
                                "name": "Project", "hash": 0, "openable": False, "has_children": False,
                                "children": []})
        self.assertEqual(list(root), NODE_KEYS[:9])

    def test_depths_paths_and_keys_passed_down(self):
        self.project.insert_entity("b", gbox())
        self.project.insert_variable("v", entities.variable_obj.make("q"))
        for depth, entity_depth in [(3, 2), (1, 0), (0, 0), (-5, 0)]:
            with self.subTest(depth=depth):
                children = self.project.dependency_tree(depth)["children"]
                self.assertEqual([(c["path"], c["key"], c["depth"], c["kind"]) for c in children],
                                 [("root", "b", entity_depth, "geometry_obj"),
                                  ("root/variable:1", "v", 0, "variable_obj")])
        self.assertTrue(self.project.dependency_tree(2)["has_children"])

    def test_keyed_values_and_missing_keys(self):
        self.project.insert_variable("v", entities.variable_obj.make("q"))
        self.project.insert_mask_array("m", array.mask_array_obj.from_list([True]))
        for key, kind in [("v", "variable_obj"), ("m", "mask_array_obj")]:
            node = self.project.entity_dependency_tree(key, 4)
            self.assertEqual((node["kind"], node["path"], node["key"], node["depth"]), (kind, "root", key, 4))
        with self.assertRaises(KeyError) as caught:
            self.project.entity_dependency_tree("k")
        self.assertEqual(caught.exception.args, ("project key not found: 'k'",))

    def test_what_the_node_builder_answers_or_raises(self):
        self.project.insert_entity("good", gbox())
        self.project.insert_entity("bad", gsphere())
        real = kestro.project._dependency_node_for_object

        def builder(obj, path, depth, key=None):
            if key == "bad":
                raise ValueError("no node")
            if key == "list":
                return []
            if key == "none":
                return None
            return real(obj, path, depth, key=key)

        with patched(kestro.project, "_dependency_node_for_object", builder):
            self.assertEqual([c["key"] for c in self.project.dependency_tree()["children"]], ["good"])
            with self.assertRaises(ValueError):
                self.project.entity_dependency_tree("bad")
            self.project.insert_entity("list", gbox())
            self.project.insert_entity("none", gbox())
            with self.assertRaises(TypeError) as caught:
                self.project.entity_dependency_tree("list")
            self.assertEqual(str(caught.exception), "Expected dict, got list")
            self.assertIsNone(self.project.entity_dependency_tree("none"))
            self.assertEqual(sorted(str(c and c["key"]) for c in self.project.dependency_tree()["children"]),
                             ["None", "good"])
        with patched(kestro.project, "_dependency_node_for_object", None):
            with self.assertRaises(NameError) as caught:
                self.project.entity_dependency_tree("good")
            self.assertEqual(str(caught.exception), "name '_dependency_node_for_object' is not defined")
            self.assertEqual(self.project.dependency_tree()["children"], [])  # NameError is an Exception

    def test_interrupts_and_variable_failures_propagate(self):
        self.project.insert_entity("e", gbox())

        def interrupting(obj, path, depth, key=None):
            raise KeyboardInterrupt

        with patched(kestro.project, "_dependency_node_for_object", interrupting):
            with self.assertRaises(KeyboardInterrupt):
                self.project.dependency_tree()
        self.project.remove_entity("e")
        self.project.insert_variable("v", entities.variable_obj.make("q"))

        def failing(obj, path, depth, key=None):
            raise ValueError("variable node")

        with patched(kestro.project, "_dependency_node_for_object", failing):
            with self.assertRaises(ValueError):
                self.project.dependency_tree()

    def test_signatures(self):
        self.assertEqual(project_obj.dependency_tree.__defaults__, (1,))
        self.assertEqual(project_obj.entity_dependency_tree.__annotations__, {"return": "dict"})
        self.assertEqual(project_obj.dependency_tree.__doc__,
                         "Return a depth-limited dependency tree for the whole project registry.")
        with self.assertRaises(TypeError) as caught:
            self.project.entity_dependency_tree(b"k")
        self.assertEqual(str(caught.exception), "Argument 'key' has incorrect type (expected str, got bytes)")


if __name__ == "__main__":
    unittest.main()
