// The three stream pollers: one poll reads the entries of one stream never
// yet delivered to its consumer group and hands them one by one to the base's
// bounded dispatch, with the stream's handler and its acknowledgement.
#include "steward.hpp"

namespace episode_steward {

using namespace vexor::bind;

namespace {

struct Poller {
  const char* topic_attr;
  const char* group_suffix;
  long count;
  const char* handler;
  const char* dispatch_failure;
  const char* read_failure;
};

constexpr Poller kSimInfo{"sim_info_topic", "", 10, "process_message", "Error dispatching sim observation message ",
                          "Error reading sim observation messages: "};
constexpr Poller kSkillActions{"skill_action_topic", "-skill", 10, "_handle_skill_action_message",
                               "Error dispatching skill action message ", "Error reading skill action messages: "};
constexpr Poller kResume{"resume_topic", "-resume", 5, "handle_resume_message", "Error dispatching resume message ",
                         "Error reading resume messages: "};

nb::object group_of(nb::handle self, const char* suffix) {
  return nb::str((py_str(attr(self, "consumer_group")) + suffix).c_str());
}

// The acknowledgement a poller hands to the dispatch: it acknowledges a
// message in its stream's group, both read from the steward when it runs.
struct StreamAck {
  nb::object steward;
  const Poller* poller;
};

Task<nb::object> acknowledge(nb::object steward, const Poller* p, nb::object msg) {
  co_await attr(steward, "acknowledge_message_from_topic")(msg.attr("message_id"), attr(steward, p->topic_attr),
                                                           group_of(steward, p->group_suffix));
  co_return nb::none();
}

Task<nb::object> poll(nb::object self, const Poller* p) {
  std::optional<std::string> failed;
  try {
    nb::object topic = attr(self, p->topic_attr);
    nb::object messages =
        co_await attr(self, "read_messages_from_topic")(topic, group_of(self, p->group_suffix), p->count, 1);
    nb::object handler = attr(self, p->handler);
    nb::object ack = nb::cast(StreamAck{self, p});
    for (nb::handle m : messages) {
      nb::object msg = nb::borrow(m);
      std::optional<std::string> dispatch_failed;
      try {
        co_await attr(self, "dispatch_message")(msg, nb::arg("process_fn") = handler, nb::arg("ack_fn") = ack,
                                                nb::arg("publish_output") = false);
      } catch (...) {
        dispatch_failed = ordinary_failure(std::current_exception());
      }
      if (dispatch_failed) {
        log().error((std::string(p->dispatch_failure) + "%s: %s").c_str(), msg.attr("message_id"),
                    *dispatch_failed);
        co_await attr(self, "acknowledge_message_from_topic")(msg.attr("message_id"), attr(self, p->topic_attr),
                                                               group_of(self, p->group_suffix));
      }
    }
  } catch (...) {
    failed = ordinary_failure(std::current_exception());
  }
  if (failed) error_throttled(self, p->read_failure, (std::string(p->read_failure) + "%s").c_str(), *failed);
  co_return nb::none();
}

}  // namespace

void bind_pollers_support(nb::module_& m) {
  nb::class_<StreamAck>(m, "_StreamAck", "Acknowledges a message in the stream and group of one poller.")
      .def("__call__", [](StreamAck& a, nb::object msg) { return acknowledge(a.steward, a.poller, std::move(msg)); },
           nb::arg("msg"));
}

void define_pollers(PyClass& cls) {
  cls.def_async("_process_sim_observation_messages", [](nb::object self) { return poll(std::move(self), &kSimInfo); });
  cls.def_async("_process_skill_action_messages",
                [](nb::object self) { return poll(std::move(self), &kSkillActions); });
  cls.def_async("_process_resume_messages", [](nb::object self) { return poll(std::move(self), &kResume); });
}

}  // namespace episode_steward
