// The smaller registry of a training server's jobs: the caller builds and
// changes the records; the vault keeps them by id, lists them and finds the
// running one.
#include "vexor/bind/args.hpp"
#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/docs.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"
#include "vexor/bind/records.hpp"

namespace nb = nanobind;
using namespace vexor::bind;

namespace {

// The table is an attribute a caller may replace: it is used as the mapping
// it is, as `self._jobs[...]`, `.get(...)` and `.values()` would use it.
nb::object jobs_of(nb::handle self) { return self.attr("_jobs"); }
// Puts the values in a list first, so adding a job does not disturb a loop over it. It also serves
// directly as `list_all`.
nb::list records_of(nb::handle self) { return as_list(jobs_of(self).attr("values")()); }

nb::object to_dict(nb::handle self) {
  nb::dict out;
  // Only these six fields are exported, in this order; the task, the trainer and both
  // configurations stay out. The values are the record's own objects, not copies.
  for (const char* key :
       {"job_id", "status", "cycles_completed", "cycles_total", "checkpoint_uri", "error"}) {
    out[key] = self.attr(key);
  }
  return out;
}

void add_job(nb::handle self, nb::handle record) {
  // The id is read once, when the record is added. Changing `job_id` on the record later does not
  // move it in the table, and adding another record with the same id replaces the earlier one.
  nb::object job_id = record.attr("job_id");
  jobs_of(self)[job_id] = record;
}

nb::object get_job(nb::handle self, nb::handle job_id) {
  // The id is checked as text before the lookup, so a wrong type is reported as an argument error
  // and not as a job that does not exist.
  text_arg(job_id, "job_id");
  return get(jobs_of(self), job_id);
}

nb::object running(nb::handle self) {
  nb::str word("running");
  for (nb::handle record : records_of(self)) {
    // Only the exact status "running" matches, so a job in any other state is passed over. The
    // first match in table order is returned with its own reference, since the list is temporary.
    if (eq(record.attr("status"), word)) return nb::borrow(record);
  }
  return nb::none();
}

}  // namespace

NB_MODULE(job_vault, m) {
  m.doc() = "A registry of a training server's job records: kept by id, listed, the running one found.";
  nb::object str_t = py_type::builtin("str"), int_t = py_type::builtin("int"), any_t = py_type::any();
  nb::object opt_str = py_type::optional(str_t);
  nb::object opt_dict = py_type::optional(py_type::dict_of(str_t, any_t));
  nb::none none;

  PyClass record(m, "JobRecord");
  record.doc("One training job as its caller records it.")
      .field("job_id", str_t)
      .field("status", str_t)
      .field("cycles_completed", int_t)
      .field("cycles_total", int_t)
      .field("checkpoint_uri", opt_str)
      .field("error", opt_str)
      .field("task", any_t)
      .field("trainer", any_t)
      .field("agent_json", opt_dict, none)
      .field("trainer_config", opt_dict, none)
      .def("to_dict", &to_dict);
  // Called after the fields and `to_dict` are declared, because it completes the class from them.
  finish_data_record(record);

  PyClass vault(m, "JobVault");
  vault.doc("The training jobs that its caller adds, by id.")
      .def("__init__", [](nb::handle self) { nb::setattr(self, "_jobs", nb::dict()); })
      .def("add", &add_job, nb::arg("record"))
      .def("get", &get_job, nb::arg("job_id"))
      .def("list_all", &records_of)
      .def("get_running_job", &running);
  vault.finish();
  vexor::bind::document(m.attr("JobRecord"), {{"to_dict", "The record as a dictionary."}});
  vexor::bind::document(m.attr("JobVault"), {{"add", "Keep a record under its job id."},
                                             {"get", "The record of a job id, or None."},
                                             {"list_all", "Every record kept."},
                                             {"get_running_job", "The record of the running job, or None."}});
}
