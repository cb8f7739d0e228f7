// The members every episode ledger class binds alike: its times, its
// completion flag and its joined steps, over a ledger type L that holds the
// core join table.
//
//   L has: vexor::ledger::JoinTable<nb::object> table; double created_at,
//          last_updated; bool is_complete; nb::object record(StepNumber)
//
//   nb::class_<Ledger> cls(m, "EpisodeLedger", ...);
//   cls.def("__init__", ...);
//   bind_ledger_members<Ledger, &now>(cls);   // now(): the module's time.time
//
// What differs between ledgers (how a step number is read, the maps, the add
// operations) each module binds itself.
#pragma once

#include "vexor/bind/common.hpp"
#include "vexor/ledger/join_table.hpp"

namespace vexor::train {

namespace nb = nanobind;

template <class L, double (*Clock)()>
void bind_ledger_members(nb::class_<L>& cls) {
  cls.def_rw("created_at", &L::created_at)
      .def_rw("last_updated", &L::last_updated)
      .def_prop_rw(
          "is_complete", [](L& l) { return l.is_complete; },
          [](L& l, nb::handle v) { l.is_complete = vexor::bind::truthy(v); }, nb::arg("value").none())
      .def(
          "get_step_count", [](L& l) { return l.table.joined_count(); },
          "The number of joined steps (both halves received).")
      .def(
          "get_complete_steps",
          [](L& l) {
            nb::list out;
            for (vexor::ledger::StepNumber s : l.table.joined_sorted()) out.append(l.record(s));
            return out;
          },
          "The joined steps in ascending order of step number.")
      .def(
          "mark_complete",
          [](L& l) {
            l.is_complete = true;
            l.last_updated = Clock();
          },
          "Mark the episode complete and record the time.");
}

}  // namespace vexor::train
