"""Every extension module carries its own copy of the core library: a class
registered for persistence in one module is not registered in another, and
each starts with exactly the classes its load-time initialisation registers."""

import unittest

from kestro import _registry_probe_a as first
from kestro import _registry_probe_b as second

LOAD_TIME_NAMES = [
    "amorphous_record_handler", "cromermann_handler", "crystal_record_handler", "element_info_handler",
    "nsf_const_handler", "nsf_handler", "xsf_handler",
]


class PerModuleRegistry(unittest.TestCase):
    def test_a_class_registered_in_one_module_is_not_registered_in_the_other(self):
        for module in (first, second):
            self.assertTrue(module.initialised())
            self.assertEqual(module.registered_names(), LOAD_TIME_NAMES)
        first.register_setting_classes()
        added = sorted(set(first.registered_names()) - set(LOAD_TIME_NAMES))
        self.assertIn("string_setting_handler", added)
        self.assertEqual(second.registered_names(), LOAD_TIME_NAMES)
        second.register_setting_classes()
        self.assertEqual(second.registered_names(), first.registered_names())


if __name__ == "__main__":
    unittest.main()
