"""Runs scripts in a new interpreter, for the start-up tests of the extension
modules, and the re-initialisation check they all share."""

import os
import resource
import subprocess
import sys
import textwrap


def import_check(full_name):
    """Source of a function `import_module()` for a script: imports
    `full_name` and answers True, or prints the error's type and text and
    answers False, after checking that the traceback names "init <full_name>"
    and that the failed module is not left in sys.modules."""
    return textwrap.dedent(f"""
        import sys, traceback

        def import_module():
            try:
                import {full_name}
            except BaseException as error:
                text = "".join(traceback.format_exception(error))
                assert "init {full_name}" in text, text
                assert "{full_name}" not in sys.modules
                print(f"{{type(error).__name__}}: {{error}}")
                return False
            return True
    """)


# Put before every script run_with_address_limit runs: the script lowers its
# own limit with limit_address_space(room). Only the soft limit moves; the hard
# one, perhaps finite when inherited (ulimit -v), cannot be raised again
# without privilege.
_LIMIT_ADDRESS_SPACE = """
import resource as _resource

def limit_address_space(room):
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024
    hard = _resource.getrlimit(_resource.RLIMIT_AS)[1]
    soft = size + room if hard == _resource.RLIM_INFINITY else min(size + room, hard)
    _resource.setrlimit(_resource.RLIMIT_AS, (soft, hard))
"""


def inherited_hard_limit():
    """A preexec_fn: a finite hard address-space limit far above what any test
    needs, as a developer's shell may hand down (ulimit -v); a finite one
    already there stays."""
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    if hard == resource.RLIM_INFINITY or hard > 1 << 40:
        hard = 1 << 40
    if soft == resource.RLIM_INFINITY or soft > hard:
        soft = hard
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def run_with_address_limit(test, script, *args, preexec_fn=None):
    """Runs `script` (dedented) with `args` in a new interpreter whose address
    space is limited by `preexec_fn` or by the script itself (through
    limit_address_space(room)); answers the finished process. Skips `test`
    under the sanitizer runtime, which reserves more address space than any
    such limit."""
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        test.skipTest("the sanitizer runtime reserves more address space than the limit")
    source = _LIMIT_ADDRESS_SPACE + textwrap.dedent(script)
    return subprocess.run([sys.executable, "-c", source, *args], capture_output=True, text=True,
                          timeout=120, preexec_fn=preexec_fn)


def run(script):
    """Runs `script` in a new interpreter; answers its output lines."""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError(f"subprocess failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
    return done.stdout.splitlines()


def reinitialisation(full_name, short_name, probe):
    """Executes the module `full_name` again on itself (accepted), on another
    module object (refused), reloads it (no-op) and imports it afresh after
    removing it from sys.modules (the same object). `probe` is an expression
    over the module `again` printed at the end. Answers (output lines,
    expected lines but the probe's)."""
    lines = run(textwrap.dedent(f"""
        import ctypes, importlib, sys, types
        import {full_name} as first
        get_def = ctypes.pythonapi.PyModule_GetDef
        get_def.argtypes, get_def.restype = [ctypes.py_object], ctypes.c_void_p
        exec_def = ctypes.pythonapi.PyModule_ExecDef
        exec_def.argtypes, exec_def.restype = [ctypes.py_object, ctypes.c_void_p], ctypes.c_int
        definition = get_def(first)
        print(exec_def(first, definition))
        try:
            exec_def(types.ModuleType("{full_name}"), definition)
        except RuntimeError as error:
            print(error)
        print(importlib.reload(first) is first)
        del sys.modules["{full_name}"]
        import {full_name} as again
        print(again is first)
        print({probe})
    """))
    expected = ["0", f"Module '{short_name}' has already been imported. Re-initialisation is not supported.",
                "True", "True"]
    return lines, expected
