// The training server's jobs, kept in memory: one record per job keyed by a
// random id, with status, cycle counts, checkpoint locations and stop
// requests. Records are handed out themselves, never copied, so holders see
// every later update.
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

// The Late objects below look their names up in this module, so the text must match the module's
// import path and the attributes set in NB_MODULE.
constexpr const char* kModule = "vexor_train.server.job_steward";

// Read through the module at every use, so tests can pin the clock and ids.
Late g_datetime(kModule, "datetime");
Late g_timezone(kModule, "timezone");
Late g_uuid(kModule, "uuid");
Late g_job_record(kModule, "JobRecord");

// The current UTC time as ISO 8601 text (no fraction when microseconds are 0).
nb::object now_text() {
  // The time carries the UTC zone, so its text ends in an explicit offset of +00:00.
  return g_datetime.get().attr("now")(g_timezone.get().attr("utc")).attr("isoformat")();
}

// The table is an attribute a caller may replace: it is used as the mapping
// it is, as `self._jobs[...]`, `.get(...)` and `.values()` would use it.
nb::object jobs_of(nb::handle self) { return self.attr("_jobs"); }
// The values are put in a list first, so callers can walk the records while jobs are added to the
// table.
nb::list records_of(nb::handle self) { return as_list(jobs_of(self).attr("values")()); }
nb::object stops_of(nb::handle self) { return self.attr("_stop_requested"); }

// The record stored under an id, or None.
nb::object find_job(nb::handle self, nb::handle job_id) { return get(jobs_of(self), job_id); }

// Uses Python equality, so a status that is not text simply compares as different instead of
// raising.
bool status_is(nb::handle status, const char* text) { return eq(status, nb::str(text)); }

nb::object create(nb::handle self, nb::handle cycles_total, nb::handle trainer, nb::handle agent_config,
                  nb::handle trainer_config) {
  // All arguments are checked before an id is drawn, so a refused call leaves no record behind.
  nb::object cycles = int_value(cycles_total, "cycles_total", Numbers::any);
  dict_arg(agent_config, "agent_config", or_none);
  dict_arg(trainer_config, "trainer_config", or_none);

  nb::object job_id = as_str(g_uuid.get().attr("uuid4")());
  // One stamp serves both times, so a new record has `created_at` equal to `updated_at`. Two
  // separate readings of the clock could differ.
  nb::object stamp = now_text();
  nb::none none;
  nb::object record = g_job_record(
      nb::arg("job_id") = job_id, nb::arg("status") = "starting", nb::arg("cycles_total") = cycles,
      nb::arg("cycles_completed") = 0, nb::arg("checkpoint_uri") = none, nb::arg("trainer") = trainer,
      nb::arg("task") = none, nb::arg("error") = none, nb::arg("created_at") = stamp,
      nb::arg("updated_at") = stamp, nb::arg("checkpoint_uris") = none,
      nb::arg("agent_config") = agent_config, nb::arg("trainer_config") = trainer_config);
  // The record enters the table only once it is fully built, and the caller receives that same
  // object. Changing its attributes changes what `get` and `list` return.
  jobs_of(self)[job_id] = record;
  return record;
}

nb::object get_job(nb::handle self, nb::handle job_id) {
  text_arg(job_id, "job_id");
  return find_job(self, job_id);
}

nb::object list_jobs(nb::handle self) { return records_of(self); }

nb::object active_job(nb::handle self) {
  // Returns the first match in the table's order and does not check for a second one. A job counts
  // as active from "starting" until it has left "stopping", so one that is winding down is still
  // found.
  for (nb::handle record : records_of(self)) {
    nb::object status = record.attr("status");
    if (status_is(status, "starting") || status_is(status, "running") || status_is(status, "stopping")) {
      // The loop variable only borrows from the temporary list, so the result takes its own
      // reference before that list is released.
      return nb::borrow(record);
    }
  }
  return nb::none();
}

void update(nb::handle self, nb::handle job_id, nb::kwargs changes) {
  text_arg(job_id, "job_id");
  nb::object record = find_job(self, job_id);
  // An unknown id is ignored, so a late update for a job that is no longer in the table does
  // nothing.
  if (record.is_none()) return;
  // The stamp is written before the changes, so an `updated_at` passed by the caller wins over the
  // current time. Changes are then set one by one, and if one raises, the earlier ones remain.
  nb::setattr(record, "updated_at", now_text());
  for (auto [name, value] : changes) nb::setattr(record, name, value);
}

void request_stop(nb::handle self, nb::handle job_id) {
  text_arg(job_id, "job_id");
  // The request is only noted in a set: the record and its status stay as they are, and the id
  // need not belong to a known job. Asking twice is the same as asking once, and one clear
  // withdraws it.
  stops_of(self).attr("add")(job_id);
}

bool is_stop_requested(nb::handle self, nb::handle job_id) {
  text_arg(job_id, "job_id");
  return contains(stops_of(self), job_id);
}

void clear_stop_request(nb::handle self, nb::handle job_id) {
  text_arg(job_id, "job_id");
  // `discard` accepts an id that was never requested, where `remove` would raise.
  stops_of(self).attr("discard")(job_id);
}

}  // namespace

NB_MODULE(job_steward, m) {
  m.doc() = "The training server's jobs, kept in memory with status, cycle counts and stop requests.";
  // These attributes are what the Late objects at the top read, so they must exist under exactly
  // these names before the first job is created.
  m.attr("datetime") = late("datetime", "datetime");
  m.attr("timezone") = late("datetime", "timezone");
  m.attr("uuid") = import("uuid");

  nb::object str_t = py_type::builtin("str"), int_t = py_type::builtin("int"), any_t = py_type::any();
  nb::object opt_str = py_type::optional(str_t);
  nb::object opt_dict = py_type::optional(py_type::dict_of(str_t, any_t));
  nb::none none;

  // The field names must agree with the keywords that `create` passes. The last three fields carry
  // a default of None, and the others have none given.
  PyClass record(m, "JobRecord");
  record.doc("One training job of the steward: status, cycle counts, checkpoint locations and times.")
      .field("job_id", str_t)
      .field("status", str_t)
      .field("cycles_total", int_t)
      .field("cycles_completed", int_t)
      .field("checkpoint_uri", opt_str)
      .field("trainer", any_t)
      .field("task", any_t)
      .field("error", opt_str)
      .field("created_at", str_t)
      .field("updated_at", str_t)
      .field("checkpoint_uris", py_type::optional(py_type::dict_of(str_t, str_t)), none)
      .field("agent_config", opt_dict, none)
      .field("trainer_config", opt_dict, none);
  finish_data_record(record);

  PyClass steward(m, "JobSteward");
  steward.doc("The training jobs of a server, in memory, with their stop requests.")
      .def("__init__",
           [](nb::handle self) {
             // Both containers are made per instance, so two stewards do not share jobs or stop
             // requests.
             nb::setattr(self, "_jobs", nb::dict());
             nb::setattr(self, "_stop_requested", nb::set());
           })
      .def("create", &create, nb::arg("cycles_total"), nb::arg("trainer"), nb::arg("agent_config") = none,
           nb::arg("trainer_config") = none)
      .def("get", &get_job, nb::arg("job_id"))
      .def("list", &list_jobs)
      .def("active_job", &active_job)
      .def_sig("update", Sig().arg("self").arg("job_id").varkw("kwargs"), &update, nb::arg("job_id"),
               nb::arg("kwargs"))
      .def("request_stop", &request_stop, nb::arg("job_id"))
      .def("is_stop_requested", &is_stop_requested, nb::arg("job_id"))
      .def("clear_stop_request", &clear_stop_request, nb::arg("job_id"));
  steward.finish();
  vexor::bind::document(m.attr("JobSteward"),
                        {{"create", "Create and keep the record of a new job; returns the record."},
                         {"get", "The record of a job, or None."},
                         {"list", "Every job's record."},
                         {"active_job", "The record of the job that is running, or None."},
                         {"request_stop", "Ask a job to stop."},
                         {"is_stop_requested", "Whether a stop was requested for the job."},
                         {"clear_stop_request", "Withdraw a job's stop request."}});
}
