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

// How often a poller looks for entries left pending in its group.
constexpr double kClaimEverySeconds = 2.0;

// Entries of the group that were delivered but never acknowledged and have
// sat idle since (a reply lost when the steward or Redis was paused past the
// socket time-out, a steward that died): taken over by this steward every
// few seconds and handled like new ones, so nothing stays pending for good.
// The base's claim decides what counts as idle; a base without one claims
// nothing.
Task<nb::object> claim_left_over(nb::object self, const Poller* p, nb::object topic, nb::object group) {
  nb::list out;
  nb::object last = attr_or_none(self, "_last_claim_at");
  if (!is_dict(last)) {
    last = nb::dict();
    nb::setattr(self, "_last_claim_at", last);
  }
  double t = now();
  nb::object previous = get(last, p->topic_attr);
  if (!previous.is_none() && t - nb::cast<double>(previous) < kClaimEverySeconds) co_return out;
  last[p->topic_attr] = nb::float_(t);
  nb::object claim = attr_or_none(self, "claim_idle_entries");
  if (claim.is_none() || attr_or_none(self, "redis_client").is_none()) co_return out;
  nb::object claimed;
  std::optional<std::string> failed;
  try {
    claimed = co_await claim(topic, group);
  } catch (...) {
    failed = ordinary_failure(std::current_exception());
  }
  if (failed) {
    // The read that follows meets the same trouble and reports it.
    log().debug("Claiming entries left pending in %s failed: %s", topic, *failed);
    co_return out;
  }
  append_messages(as_list(claimed), out);
  if (nb::len(out)) log().info("Claimed %s entries left pending in %s", nb::len(out), topic);
  co_return out;
}

Task<nb::object> poll(nb::object self, const Poller* p) {
  std::optional<std::string> failed;
  try {
    nb::object topic = attr(self, p->topic_attr);
    nb::object group = group_of(self, p->group_suffix);
    nb::object messages = co_await claim_left_over(self, p, topic, group);
    nb::object fresh = co_await attr(self, "read_messages_from_topic")(topic, group, p->count, 1);
    messages = add(messages, as_list(fresh));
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
