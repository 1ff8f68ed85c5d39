// The body functions of kestro.scattering.geometry: gbox, gsphere, gcylinder,
// gcone and gpyramid. Each converts its parameter-like arguments through
// parameter_obj.convert (labels: the name plus a fixed suffix), its position
// through list_to_vertex and its texts through encode, builds the body and
// answers a new geometry_obj that owns it.
#include <Python.h>

#include <climits>
#include <memory>
#include <string>
#include <utility>

#include "core/python/exceptions.hpp"
#include "core/python/function.hpp"
#include "core/python/ref.hpp"
#include "scattering/geometry/module_internal.hpp"
#include "scattering/bodies/builders.hpp"
#include "scattering/bodies/primitives.hpp"
#include "scattering/geometry.hpp"
#include "scattering/vertex.hpp"

namespace kestro::geometry_module {

namespace {

using kestro::core::parameter_t;
using kestro::python::check;
using kestro::python::ref;
using kestro::scattering::geometry_t;
using kestro::scattering::vertex_t;
namespace bodies = kestro::scattering::geometry;

/// parameter_obj.convert(value, name + suffix), checked (see convert_parameter).
parameter_t convert_labelled(PyObject* value, PyObject* name, char const* suffix) {
  // The %U directive needs a str object, which the check_texts call at the head of each body
  // function has secured. With name "Box" and suffix " Wx" the label is "Box Wx".
  ref label(check(PyUnicode_FromFormat("%U%s", name, suffix)));
  return convert_parameter(value, label.get());
}

/// list_to_vertex(name + " Position", value); a failure leaves its error set.
vertex_t convert_position(PyObject* value, PyObject* name) {
  // For a body named "Ball" the label is "Ball Position". It is a temporary that list_to_vertex
  // only gets on loan; the ref drops it on return or on a throw.
  ref label(check(PyUnicode_FromFormat("%U%s", name, " Position")));
  vertex_t position;
  position = list_to_vertex(label.get(), value);
  // The vertex comes back by value and cannot signal a failure itself, so the interpreter's error
  // indicator has to be asked. Without the test the body would be built with a Python exception
  // still pending.
  if (PyErr_Occurred()) throw kestro::python::error_already_set();
  return position;
}

/// An exact int unchanged; anything else with an integer conversion converted
/// (a float truncates, True is 1); anything else refused. A new reference or
/// null with an exception set.
PyObject* coerce_int(PyObject* value, char const* name) {
  // A bool or another subclass of int is not exact and goes on to the conversion below, so the
  // callers end up holding a plain int.
  if (PyLong_CheckExact(value)) return Py_NewRef(value);
  PyNumberMethods const* numbers = Py_TYPE(value)->tp_as_number;
  // PyNumber_Long would also parse text such as "16". Asking for the slots first keeps a str out,
  // because str has neither an integer nor an index conversion, and it ends in the type error
  // instead.
  if (numbers && (numbers->nb_int || numbers->nb_index)) return PyNumber_Long(value);
  return incorrect_type(name, "int", value);
}

/// The 32-bit value of an int: OverflowError "value too large to convert to
/// int" beyond 32 bits, the interpreter's own text beyond 64. Throws.
int to_int32(PyObject* value) {
  // PyLong_AsLong answers -1 both for the number -1 and for a failure, so only -1 together with a
  // pending exception counts as an error.
  long const wide = PyLong_AsLong(value);
  if (wide == -1 && PyErr_Occurred()) throw kestro::python::error_already_set();
  // Where long has 64 bits, a value such as 2147483648 passes the conversion above and is stopped
  // here. Without this test the cast below would change the number silently.
  if (wide < INT_MIN || wide > INT_MAX) {
    PyErr_Format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
    throw kestro::python::error_already_set();
  }
  // Only the width has been checked: zero, negative and small counts pass through unchanged to the
  // body's constructor.
  return static_cast<int>(wide);
}

/// color, name and notes must each be exactly a str, checked in that order.
bool check_texts(PyObject* const* texts) {
  // The order must match the argument lists, where color, name and notes stand next to each other
  // at the end. Callers pass the address of the first of the three, for instance a + 7 for a box.
  char const* const names[3] = {"color", "name", "notes"};
  // The test is for the exact type, so None and instances of str subclasses are refused too. The
  // first mismatch sets the error and ends the loop, and the caller only has to return null.
  for (int i = 0; i < 3; ++i)
    if (!PyUnicode_CheckExact(texts[i])) {
      incorrect_type(names[i], "str", texts[i]);
      return false;
    }
  return true;
}

/// The encoded color, name and notes.
struct texts {
  // These are byte strings of their own, independent of the Python objects they came from, so they
  // can be moved into the body and its handle.
  std::string color, name, notes;
};

// Expects the same three adjacent arguments that check_texts has accepted, and must run inside
// guarded, since the strings it creates can throw on allocation.
texts encode_texts(PyObject* const* values) {
  texts out;
  out.color = encode_text(values[0]);
  out.name = encode_text(values[1]);
  out.notes = encode_text(values[2]);
  return out;
}

/// Takes a new body implementation into a heap handle, names it and wraps it.
PyObject* wrap_primitive(std::unique_ptr<bodies::abc_geometry_i> body, texts&& text) {
  // The handle's constructor takes the implementation over and wires it before the name and notes
  // are set. text.color is not read here: the callers have already moved it into the body's
  // constructor.
  auto handle = std::make_unique<geometry_t>(std::move(body));
  handle->set_name(std::move(text.name));
  handle->set_notes(std::move(text.notes));
  // from_ptr owns the pointer from the moment of the call and deletes it on failure, so releasing
  // it here cannot leak the handle and the result needs no cleanup, even when it is null.
  return geometry_table.from_ptr(handle.release());
}

// Argument order of each function's body: see the parameter name lists below.

PyObject* gbox_body(PyObject*, PyObject* const* a, PyObject*) {
  // The texts are checked before anything is converted, because the labels are built from the
  // name. A wrong color type is therefore reported ahead of a bad width.
  if (!check_texts(a + 7)) return nullptr;
  return kestro::python::guarded(
      [&]() -> PyObject* {
        // This is a borrowed reference to the second of the three texts starting at a[7]. The
        // labels take it as a Python str; its encoded form is made separately below.
        PyObject* name = a[8];
        parameter_t wx = convert_labelled(a[0], name, " Wx");
        parameter_t wy = convert_labelled(a[1], name, " Wy");
        parameter_t wz = convert_labelled(a[2], name, " Wz");
        // The conversions run in argument order, with the position between the widths and the
        // angles. That order decides which error the caller sees when several arguments are wrong.
        vertex_t position = convert_position(a[3], name);
        parameter_t yaw = convert_labelled(a[4], name, " Yaw");
        parameter_t pitch = convert_labelled(a[5], name, " Pitch");
        parameter_t roll = convert_labelled(a[6], name, " Roll");
        texts text = encode_texts(a + 7);
        // The builder is given the name and notes along with the sizes, so this path does not go
        // through wrap_primitive. It takes the texts before the position and angles, unlike the
        // Python argument list.
        auto handle = std::make_unique<geometry_t>(kestro::gbox(
            std::move(wx), std::move(wy), std::move(wz), std::move(text.color), std::move(text.name),
            std::move(text.notes), std::move(position), std::move(yaw), std::move(pitch), std::move(roll)));
        return geometry_table.from_ptr(handle.release());
      },
      static_cast<PyObject*>(nullptr));
}

// The arguments hold the bottom pair, then the top pair: a[0] wx_bot, a[1] wy_bot, a[2] wx_top,
// a[3] wy_top. The conversions go by axis instead, so with a bad wy_bot and a bad wx_top it is
// wx_top that is reported.
PyObject* gpyramid_body(PyObject*, PyObject* const* a, PyObject*) {
  if (!check_texts(a + 9)) return nullptr;
  return kestro::python::guarded(
      [&]() -> PyObject* {
        PyObject* name = a[10];
        parameter_t wx_bot = convert_labelled(a[0], name, " wx bottom");
        parameter_t wx_top = convert_labelled(a[2], name, " wx top");
        parameter_t wy_bot = convert_labelled(a[1], name, " wy bottom");
        parameter_t wy_top = convert_labelled(a[3], name, " wy top");
        parameter_t height = convert_labelled(a[4], name, " Height");
        vertex_t position = convert_position(a[5], name);
        parameter_t yaw = convert_labelled(a[6], name, " Yaw");
        parameter_t pitch = convert_labelled(a[7], name, " Pitch");
        parameter_t roll = convert_labelled(a[8], name, " Roll");
        texts text = encode_texts(a + 9);
        // Here the order is bottom pair, then top pair again, not the order of the conversions
        // above. The five sizes share one type, so a swapped pair would still compile and only
        // give a body of the wrong shape.
        auto handle = std::make_unique<geometry_t>(
            kestro::gpyramid(std::move(wx_bot), std::move(wy_bot), std::move(wx_top), std::move(wy_top),
                             std::move(height), std::move(text.color), std::move(text.name),
                             std::move(text.notes), std::move(position), std::move(yaw), std::move(pitch),
                             std::move(roll)));
        return geometry_table.from_ptr(handle.release());
      },
      static_cast<PyObject*>(nullptr));
}

PyObject* gsphere_body(PyObject*, PyObject* const* a, PyObject*) {
  // The counts are coerced first, so a wrong type in them is reported before a wrong text or
  // radius. Both refs live outside the lambda and are borrowed by it while guarded runs.
  ref slices(coerce_int(a[2], "numslices"));
  if (!slices) return nullptr;
  ref stacks(coerce_int(a[3], "numstacks"));
  if (!stacks) return nullptr;
  if (!check_texts(a + 4)) return nullptr;
  return kestro::python::guarded(
      [&]() -> PyObject* {
        PyObject* name = a[5];
        parameter_t radius = convert_labelled(a[0], name, " radius");
        vertex_t position = convert_position(a[1], name);
        // The narrowing waits until here because to_int32 reports by throwing, which needs guarded
        // around it. A count too large for 32 bits is thus reported only after the radius and
        // position have been converted.
        int const numslices = to_int32(slices.get());
        int const numstacks = to_int32(stacks.get());
        texts text = encode_texts(a + 4);
        // The color is moved into the implementation itself, while name and notes stay in text for
        // wrap_primitive to set on the handle.
        auto body = std::make_unique<bodies::sphere_h<geometry_t>>(std::move(radius), numslices, numstacks,
                                                                   std::move(position), std::move(text.color));
        return wrap_primitive(std::move(body), std::move(text));
      },
      static_cast<PyObject*>(nullptr));
}

/// gcylinder and gcone: `height_first` for the cone, whose signature,
/// conversion and constructor take the height before the radius.
template <class Body, bool height_first>
PyObject* axial_body(PyObject* const* a) {
  // Cylinder and cone differ only in their first two arguments, so the slice count is at a[6] and
  // the texts start at a[7] for both.
  ref slices(coerce_int(a[6], "numslices"));
  if (!slices) return nullptr;
  if (!check_texts(a + 7)) return nullptr;
  return kestro::python::guarded(
      [&]() -> PyObject* {
        PyObject* name = a[8];
        // The labels differ in case as well as order: a cylinder named "Rod" gets "Rod radius" and
        // "Rod Height", a cone named "Tip" gets "Tip height" and "Tip radius". Making the spelling
        // uniform would change the labels users see.
        parameter_t first = height_first ? convert_labelled(a[0], name, " height")
                                         : convert_labelled(a[0], name, " radius");
        parameter_t second = height_first ? convert_labelled(a[1], name, " radius")
                                          : convert_labelled(a[1], name, " Height");
        vertex_t position = convert_position(a[2], name);
        parameter_t yaw = convert_labelled(a[3], name, " Yaw");
        parameter_t pitch = convert_labelled(a[4], name, " Pitch");
        parameter_t roll = convert_labelled(a[5], name, " Roll");
        int const numslices = to_int32(slices.get());
        texts text = encode_texts(a + 7);
        // first and second are passed on by position and have the same type, so height_first must
        // agree with the constructor of Body. A wrong flag would compile and exchange radius and
        // height.
        auto body = std::make_unique<Body>(std::move(first), std::move(second), std::move(position),
                                           std::move(yaw), std::move(pitch), std::move(roll), numslices,
                                           std::move(text.color));
        return wrap_primitive(std::move(body), std::move(text));
      },
      static_cast<PyObject*>(nullptr));
}

// With false, a[0] is the radius and a[1] the height, matching gcylinder_names.
PyObject* gcylinder_body(PyObject*, PyObject* const* a, PyObject*) {
  return axial_body<bodies::cylinder_h<geometry_t>, false>(a);
}

// With true, a[0] is the height and a[1] the radius, matching gcone_names.
PyObject* gcone_body(PyObject*, PyObject* const* a, PyObject*) {
  return axial_body<bodies::cone_h<geometry_t>, true>(a);
}

// The position of a name here is its index in the array the body function receives: "color" is the
// eighth name and so a[7]. Reordering this list means changing the indexes in gbox_body and the
// tuple of defaults as well.
char const* const gbox_names[] = {"wx", "wy", "wz", "position", "yaw", "pitch", "roll", "color", "name", "notes"};
// The sphere takes no angles, so its counts follow the position directly, at a[2] and a[3], and
// the texts start at a[4].
char const* const gsphere_names[] = {"radius", "position", "numslices", "numstacks", "color", "name", "notes"};
char const* const gcylinder_names[] = {"radius", "height", "position", "yaw",   "pitch",
                                       "roll",   "numslices", "color", "name", "notes"};
// Height precedes radius here, the reverse of the cylinder's list; the true flag in gcone_body
// depends on it.
char const* const gcone_names[] = {"height", "radius",    "position", "yaw",  "pitch",
                                   "roll",   "numslices", "color",    "name", "notes"};
// The four widths go bottom x, bottom y, top x, top y, which gpyramid_body relies on when it picks
// a[2] for wx_top.
char const* const gpyramid_names[] = {"wx_bot", "wy_bot", "wx_top", "wy_top", "height", "position",
                                      "yaw",    "pitch",  "roll",   "color",  "name",   "notes"};

// The defaults quoted in these help texts are plain prose. The values really used are in the
// tuples of add_body_functions, so a changed default has to be edited in both places.
char const gbox_doc[] = R"(
    Creates a box geometry.

    Parameters:
    -----------
    wx : ParameterLike, optional
        Full width along the local x axis (default is 2).
    wy : ParameterLike, optional
        Full width along the local y axis (default is 2).
    wz : ParameterLike, optional
        Full width along the local z axis (default is 2).
    position : object, optional
        Geometry center position as [x, y, z] (default is origin).
    yaw, pitch, roll : ParameterLike, optional
        Euler angles in degrees (default is 0 for each).
    color : str, optional
        Colour as hexadecimal text (default is "FFFFFF").
    name : str, optional
        Name of the body and stem of its parameter labels (default is "Box").
    notes : str, optional
        User notes for the object.

    Returns:
    --------
    geometry_obj
        A geometry_obj representing the box.
)";

char const gsphere_doc[] = R"(
    Creates a sphere geometry.

    Parameters:
    -----------
    radius : ParameterLike, optional
        Radius of the sphere (default is 1).
    position : object, optional
        Geometry center position as [x, y, z] (default is origin).
    numslices : int, optional
        Slices around the polar axis, at least 5 (default is 16).
    numstacks : int, optional
        Stacks from pole to pole, at least 5 (default is 8).
    color : str, optional
        Colour as hexadecimal text (default is "FFFFFF").
    name : str, optional
        Name of the body and stem of its parameter labels (default is "Sphere").
    notes : str, optional
        User notes for the object.

    Returns:
    --------
    geometry_obj
        A geometry_obj representing the sphere.
)";

char const gcylinder_doc[] = R"(
    Creates a cylinder geometry.

    Parameters:
    -----------
    radius : ParameterLike, optional
        Radius of the cylinder (default is 1).
    height : ParameterLike, optional
        Full height along the local z axis (default is 1).
    position : object, optional
        Geometry center position as [x, y, z] (default is origin).
    yaw, pitch, roll : ParameterLike, optional
        Euler angles in degrees (default is 0 for each).
    numslices : int, optional
        Slices around the axis, at least 5 (default is 16).
    color : str, optional
        Colour as hexadecimal text (default is "FFFFFF").
    name : str, optional
        Name of the body and stem of its parameter labels (default is "Cylinder").
    notes : str, optional
        User notes for the object.

    Returns:
    --------
    geometry_obj
        A geometry_obj representing the cylinder.
)";

// Height means different things in the two texts: a default cone is described as running from z =
// -1 to z = 1, a length of 2, while a default cylinder has a full height of 1.
char const gcone_doc[] = R"(
    Creates a cone geometry.

    Parameters:
    -----------
    height : ParameterLike, optional
        Half length: the cone runs from z = -height (base) to z = +height (default is 1).
    radius : ParameterLike, optional
        Radius of the base circle (default is 1).
    position : object, optional
        Geometry center position as [x, y, z] (default is origin).
    yaw, pitch, roll : ParameterLike, optional
        Euler angles in degrees (default is 0 for each).
    numslices : int, optional
        Slices around the axis, at least 5 (default is 16).
    color : str, optional
        Colour as hexadecimal text (default is "FFFFFF").
    name : str, optional
        Name of the body and stem of its parameter labels (default is "Cone").
    notes : str, optional
        User notes for the object.

    Returns:
    --------
    geometry_obj
        A geometry_obj representing the cone.
)";

char const gpyramid_doc[] = R"(
    Creates a pyramid geometry.

    Parameters:
    -----------
    wx_bot : ParameterLike, optional
        Width of the bottom face along the local x axis (default is 1).
    wy_bot : ParameterLike, optional
        Width of the bottom face along the local y axis (default is 1).
    wx_top : ParameterLike, optional
        Width of the top face along the local x axis (default is 1).
    wy_top : ParameterLike, optional
        Width of the top face along the local y axis (default is 1).
    height : ParameterLike, optional
        Full height along the local z axis (default is 1).
    position : object, optional
        Geometry center position as [x, y, z] (default is origin).
    yaw, pitch, roll : ParameterLike, optional
        Euler angles in degrees (default is 0 for each).
    color : str, optional
        Colour as hexadecimal text (default is "FFFFFF").
    name : str, optional
        Name of the body and stem of its parameter labels (default is "Pyramid").
    notes : str, optional
        User notes for the object.

    Returns:
    --------
    geometry_obj
        A geometry_obj representing the pyramid.
)";

using kestro::python::function_signature;

// The count must equal the length of the name array, since the array is passed as a bare pointer.
// annotations walks that many entries, so a larger number would read past its end.
function_signature const gbox_spec{"gbox", "gbox", gbox_doc, gbox_names, 10, &gbox_body};
function_signature const gsphere_spec{"gsphere", "gsphere", gsphere_doc, gsphere_names, 7, &gsphere_body};
function_signature const gcylinder_spec{"gcylinder", "gcylinder", gcylinder_doc, gcylinder_names, 10, &gcylinder_body};
function_signature const gcone_spec{"gcone", "gcone", gcone_doc, gcone_names, 10, &gcone_body};
// Twelve names: five sizes, the position, three angles and three texts.
function_signature const gpyramid_spec{"gpyramid", "gpyramid", gpyramid_doc, gpyramid_names, 12, &gpyramid_body};

/// `__annotations__`: each parameter's annotation text, then "return".
PyObject* annotations(function_signature const& signature) {
  // The ref owns the dictionary until the release at the end, so each early return drops the
  // partly filled one and leaves the exception set.
  ref dict(PyDict_New());
  if (!dict) return nullptr;
  for (std::size_t i = 0; i < signature.num_parameters; ++i) {
    std::string const name = signature.parameters[i];
    // This stays in force for the sizes and angles, which match none of the names below. A new
    // parameter of another kind needs its own branch, or it is announced as "ParameterLike".
    char const* annotation = "ParameterLike";
    if (name == "position") annotation = "object";
    else if (name == "numslices" || name == "numstacks") annotation = "int";
    else if (name == "color" || name == "name" || name == "notes") annotation = "str";
    // The dictionary takes its own reference to the text, so the one held here is dropped at the
    // end of each round.
    ref text(PyUnicode_FromString(annotation));
    if (!text || PyDict_SetItemString(dict.get(), name.c_str(), text.get()) < 0) return nullptr;
  }
  ref returns(PyUnicode_FromString("geometry_obj"));
  if (!returns || PyDict_SetItemString(dict.get(), "return", returns.get()) < 0) return nullptr;
  return dict.release();
}

// Takes over the reference to `defaults`, which lets callers write the Py_BuildValue call directly
// in the argument list.
int add_function(PyObject* module, function_signature const& signature, PyObject* defaults) {
  // Null means that Py_BuildValue failed and has set the exception, so only -1 is left to return.
  if (!defaults) return -1;
  ref owned_defaults(defaults);
  ref module_name(PyModule_GetNameObject(module));
  ref annotation_dict(annotations(signature));
  if (!module_name || !annotation_dict) return -1;
  ref function(kestro::python::make_function(signature, module_name.get(), nullptr, owned_defaults.get(),
                                             annotation_dict.get()));
  if (!function) return -1;
  // The module takes a reference of its own; the local one is dropped by the ref whether or not
  // the call succeeds.
  return PyModule_AddObjectRef(module, signature.name, function.get());
}

} // namespace

// Answers 0, or -1 with an exception set at the first failure; functions added before that stay in
// the module. Each tuple has one default per parameter, so every argument of the five functions is
// optional.
int add_body_functions(PyObject* module) {
  PyObject* none = Py_None;
  // The format yields ten values for ten names: three widths, None for the position, three angles
  // and three texts. The sizes default to Python ints and the angles to floats.
  if (add_function(module, gbox_spec,
                   Py_BuildValue("(iiiOdddsss)", 2, 2, 2, none, 0.0, 0.0, 0.0, "FFFFFF", "Box", "")) < 0)
    return -1;
  // Seven values: radius 1, None for the position, 16 slices, 8 stacks and the three texts.
  if (add_function(module, gsphere_spec, Py_BuildValue("(iOiisss)", 1, none, 16, 8, "FFFFFF", "Sphere", "")) < 0)
    return -1;
  if (add_function(module, gcylinder_spec,
                   Py_BuildValue("(iiOdddisss)", 1, 1, none, 0.0, 0.0, 0.0, 16, "FFFFFF", "Cylinder", "")) < 0)
    return -1;
  // The format equals the cylinder's, but the first 1 is the height and the second the radius. The
  // two must change places if these defaults ever differ.
  if (add_function(module, gcone_spec,
                   Py_BuildValue("(iiOdddisss)", 1, 1, none, 0.0, 0.0, 0.0, 16, "FFFFFF", "Cone", "")) < 0)
    return -1;
  // Five sizes, None, three angles and three texts make the twelve values that gpyramid_spec
  // declares.
  return add_function(module, gpyramid_spec,
                      Py_BuildValue("(iiiiiOdddsss)", 1, 1, 1, 1, 1, none, 0.0, 0.0, 0.0, "FFFFFF", "Pyramid", ""));
}

} // namespace kestro::geometry_module
