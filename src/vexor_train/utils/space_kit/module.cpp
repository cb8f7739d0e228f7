// vexor_train.utils.space_kit: space utilities that know PyTorch tensors and
// RLlib nested dictionaries, on top of the agent package's own space utilities
// (which stay free of PyTorch).
#include "state.hpp"

namespace space_kit {
namespace {

// Attribute names are made once as interned strings, which spares building a new string at each
// lookup and lets dictionary lookups match by pointer.
Pinned intern(const char* text) { return Pinned(vexor::bind::interned(text)); }

// Fills the shared table L with the library objects and names that the conversion and masking
// functions read. It has to run before any of them is called. A missing attribute raises here, so
// an unsuitable library fails at import and not at first use.
void bind_library() {
  nb::module_ np = vexor::bind::import("numpy");
  nb::module_ torch = vexor::bind::import("torch");
  L.ndarray = reinterpret_cast<PyTypeObject*>(Pinned(np.attr("ndarray")).get().ptr());
  L.tensor = reinterpret_cast<PyTypeObject*>(Pinned(torch.attr("Tensor")).get().ptr());

  L.torch_tensor = torch.attr("tensor");
  // The two DLPack functions come from torch's private _C module, so a change of PyTorch version
  // can affect them.
  L.torch_to_dlpack = torch.attr("_C").attr("_to_dlpack");
  L.torch_from_dlpack = torch.attr("_C").attr("_from_dlpack");
  L.torch_from_numpy = torch.attr("from_numpy");
  L.torch_flatten = torch.attr("flatten");
  L.torch_cat = torch.attr("cat");
  L.torch_log = torch.attr("log");
  L.torch_clamp = torch.attr("clamp");
  L.torch_mul = torch.attr("mul");
  L.torch_any = torch.attr("any");
  L.torch_reshape = torch.attr("reshape");
  L.torch_get_default_dtype = torch.attr("get_default_dtype");
  L.torch_is_tracing = torch.attr("_C").attr("_is_tracing");
  L.np_empty = np.attr("empty");
  L.np_ascontiguousarray = np.attr("ascontiguousarray");
  L.np_any = np.attr("any");
  L.np_log = np.attr("log");
  L.np_errstate = np.attr("errstate");
  L.np_float32 = np.attr("float32");
  L.np_int8 = np.attr("int8");
  // Kept as a ready Python float because apply_to_arrays passes it as the lower bound of
  // torch.clamp.
  L.neg_inf = nb::float_(-std::numeric_limits<double>::infinity());
  L.ellipsis = nb::handle(Py_Ellipsis);
  // Indexing a 0-d NumPy array with the empty tuple yields its scalar; numpy_fused uses this to
  // return what NumPy's own addition would.
  L.empty_tuple = nb::tuple();

  // PyTorch names its element types as NumPy does.
  for (const vexor::DTypeInfo& t : vexor::kDTypes) {
    std::string name(vexor::dtype_name(t.type));
    // The enumerator's value is the slot in both tables, so torch_dtypes[i] and np_dtypes[i]
    // describe the same element type.
    int i = static_cast<int>(t.type);
    // Not every element type exists on both sides: NumPy has no bfloat16, for example. A type that
    // is absent leaves its slot unfilled instead of stopping the import, so readers of these
    // tables must allow for that.
    if (nb::hasattr(torch, name.c_str())) L.torch_dtypes[i] = torch.attr(name.c_str());
    if (vexor::has_numpy_type(t.type)) L.np_dtypes[i] = np.attr("dtype")(name.c_str());
  }

  L.s_numpy = intern("numpy");
  L.s_detach = intern("detach");
  L.s_astype = intern("astype");
  L.s_asdict = intern("asdict");
  L.s_keys = intern("keys");
  L.s_items = intern("items");
  L.s_shape = intern("shape");
  L.s_requires_grad = intern("requires_grad");
  L.s_is_neg = intern("is_neg");
  L.s_data = intern("_data");
  L.s_spaces = intern("spaces");
  L.s_size = intern("size");
  L.s_nvec = intern("nvec");
  L.s_dtype = intern("dtype");
  L.s_kind = intern("kind");
  L.s_enter = intern("__enter__");
  L.s_exit = intern("__exit__");

  // The position in this list is the numeric value of the matching Name enumerator, so both have
  // to be kept in the same order. The assertion below compares just the counts: a forgotten entry
  // stops the build, but two swapped entries would compile and make lookups use the wrong name.
  const char* names[] = {"OrderedDict",
                         "vexor_spaces",
                         "make_np_array_core",
                         "combine_masks_core",
                         "flatten_object_numpy_core",
                         "make_tensor",
                         "make_np_array",
                         "apply_mask",
                         "mask_all_zero",
                         "flatten_object_torch",
                         "flatten_object_batch",
                         "unpack_logits"};
  static_assert(sizeof(names) / sizeof(names[0]) == static_cast<int>(Name::kCount));
  for (int i = 0; i < static_cast<int>(Name::kCount); ++i) L.names[i] = intern(names[i]);
}

}  // namespace
}  // namespace space_kit

using namespace space_kit;

// The order of the steps matters: the library table is filled first, then the module's dictionary
// is stored, the imported names and functions are bound, and at the end the module's own functions
// are recorded from those bindings.
NB_MODULE(space_kit, m) {
  m.doc() = "Space utilities that know PyTorch tensors and RLlib's nested dictionaries.";
  vexor::bind::enable_function_pickling();
  bind_library();
  // Kept so that functions can be looked up by name at call time, which is how a replacement
  // assigned to the module takes effect inside nested calls.
  L.module_dict = m.attr("__dict__");

  // Module-level names, in this order.
  m.attr("OrderedDict") = import_from("collections", "OrderedDict");
  m.attr("np") = vexor::bind::import("numpy");
  m.attr("torch") = vexor::bind::import("torch");
  // Ray is imported while this module loads, so importing the module fails where RLlib is not
  // available.
  nb::object nested_dict = import_from("ray.rllib.utils.nested_dict", "NestedDict");
  // The type tests for nested dictionaries compare against this pointer, so it is set before any
  // function can be called.
  L.nested_dict = reinterpret_cast<PyTypeObject*>(Pinned(nested_dict).get().ptr());
  m.attr("NestedDict") = nested_dict;
  m.attr("vexor_spaces") = vexor::bind::import("vexor_core.spaces");
  // The agent package's functions get a _core suffix here because make_np_array and combine_masks
  // are also defined below under their plain names. Calls such as global(Name::make_np_array_core)
  // find them under the suffixed name.
  m.attr("make_np_array_core") = import_from("vexor_core.utils.space_kit", "make_np_array");
  m.attr("combine_masks_core") = import_from("vexor_core.utils.space_kit", "combine_masks");
  m.attr("flatten_object_numpy_core") = import_from("vexor_core.utils.space_kit", "flatten_object_numpy");

  // Defaults are objects created once, now.
  nb::object torch_float32 = m.attr("torch").attr("float32");
  nb::object np_float32 = m.attr("np").attr("float32");

  // nanobind turns None away for a declared argument unless it is marked with .none(). With the
  // mark, None reaches the function and meets its own handling: mask_all_zero(None), for example,
  // raises the ValueError about an unsupported mask type instead of a signature error.
  m.def("make_tensor", &make_tensor, nb::arg("x").none(), nb::arg("dtype").none() = torch_float32,
        "Nested NumPy arrays (in dictionaries, tuples and lists) to the same nesting of new PyTorch tensors\n"
        "of element type `dtype`. Any other value becomes torch.tensor(x, dtype=dtype).");
  m.def("make_np_array", &make_np_array, nb::arg("x").none(), nb::arg("dtype").none() = np_float32,
        "A new NumPy array of element type `dtype`: a tensor is detached and converted, anything else goes\n"
        "to the agent package's make_np_array.");
  m.def(
      "unsquash_action_batch", &unsquash_action_batch, nb::arg("action_batch").none(),
      nb::arg("action_space_struct").none(),
      "Per key, the list of the batch's actions mapped back into that key's action space, sample by sample.");
  m.def("combine_masks", &combine_masks, nb::arg("mask1").none(), nb::arg("mask2").none(),
        "Two action masks combined: the element-wise product for tensors, the agent package's\n"
        "combine_masks for anything else.");
  // The logits come first and the mask second, the reverse of the order in which the error
  // messages name them.
  m.def("apply_mask", &apply_mask, nb::arg("logits").none(), nb::arg("action_mask").none(),
        "Logits with the action mask applied: logits + log(mask), so forbidden entries become -inf.\n"
        "Dictionaries, tuples and lists are masked part by part; the result follows the mask's structure.");
  m.def("mask_all_zero", &mask_all_zero, nb::arg("action_mask").none(),
        "True when no element of any part of the (nested) action mask is non-zero.");
  m.def("flatten_object_torch", &flatten_object_torch, nb::arg("object").none(),
        "A nested value of arrays and tensors as one 1-d tensor, depth first, dictionaries in key order.");
  m.def("flatten_object_batch", &flatten_object_batch, nb::arg("object").none(),
        "A nested batch of arrays and tensors as one [B, F] tensor: dimension 0 kept, the rest of every\n"
        "leaf laid side by side in visiting order.");
  m.def("flatten_object_numpy", &flatten_object_numpy, nb::arg("obj").none(),
        "A nested value as one 1-d NumPy array: tensors directly, everything else through the agent\n"
        "package's flatten_object_numpy.");
  m.def("unpack_logits", &unpack_logits, nb::arg("logits").none(), nb::arg("space").none(),
        "Flat logits [..., N] split by the parts of a Dict, Tuple or MultiDiscrete space.");

  // Records the function objects as first bound, for is_own to tell whether a name still refers to
  // ours. This has to follow the definitions above, since global reads the current bindings. While
  // a name is unchanged, nested calls go straight to the C++ function; after a replacement they go
  // through Python. A function that is_own is asked about belongs in this list.
  const Name own[] = {Name::make_tensor,   Name::make_np_array,        Name::apply_mask,
                      Name::mask_all_zero, Name::flatten_object_torch, Name::flatten_object_batch,
                      Name::unpack_logits};
  for (Name n : own) L.own[static_cast<int>(n)] = global(n);
}
