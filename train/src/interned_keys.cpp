/*
 * Builds one table of interned Python strings on the first call and returns that same table
 * afterwards, so callers may keep references to it.
 */
#include "vexor/train/interned_keys.hpp"

namespace vexor::train {

namespace {

void intern(Pinned& slot, const char* text) {
  nb::object s = nb::steal(PyUnicode_InternFromString(text));
  if (!s.is_valid()) throw nb::python_error();
  slot = s;
}

InternedKeys* make() {
  auto* k = new InternedKeys();  // process lifetime
// Each listed name is both the field and its text.
#define VEXOR_INTERNED_KEY_SET(name) intern(k->name, #name);
  VEXOR_INTERNED_KEYS(VEXOR_INTERNED_KEY_SET)
#undef VEXOR_INTERNED_KEY_SET
  intern(k->processed, "_processed");
  return k;
}

}  // namespace

const InternedKeys& interned_keys() {
  static const InternedKeys* keys = make();
  return *keys;
}

}  // namespace vexor::train
