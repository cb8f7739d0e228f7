// The three stream pollers: one poll reads the entries of one stream never
// yet delivered to its consumer group and hands them one by one to the base's
// bounded dispatch, with the stream's handler and its acknowledgement.
#include "steward.hpp"
#include "vexor/settled_entries.hpp"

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

constexpr Poller kSimInfo{"sim_info_topic",
                          "",
                          10,
                          "process_message",
                          "Error dispatching sim observation message ",
                          "Error reading sim observation messages: "};
constexpr Poller kSkillActions{"skill_action_topic",
                               "-skill",
                               10,
                               "_handle_skill_action_message",
                               "Error dispatching skill action message ",
                               "Error reading skill action messages: "};
constexpr Poller kResume{"resume_topic",
                         "-resume",
                         5,
                         "handle_resume_message",
                         "Error dispatching resume message ",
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

// How often a poller looks for entries left pending in its group.
constexpr double kClaimEverySeconds = 2.0;
// How long a settled entry is remembered, in case its acknowledgement was
// lost too (it is then acknowledged again, never handled twice).
constexpr double kRememberSettledSeconds = 120.0;

// The entries of one stream this steward has handed to the dispatch and not
// yet settled: entry id -> None while its handler runs, or the list of its
// handling's writes that Redis refused (the entry is left pending until they
// are through). Kept on the steward, per stream.
nb::object entries_in_hand(nb::handle self, nb::handle topic) {
  nb::object all = own_dict(self, "_entries_in_hand");
  nb::object hand = get(all, topic);
  if (!is_dict(hand)) {
    hand = nb::dict();
    all[topic] = hand;
  }
  return hand;
}

// The entries of one stream this steward settled within the last
// kRememberSettledSeconds. One is remembered per message handled, hundreds a
// second, so they are kept in the compact record rather than in the hand.
// Kept on the steward, per stream.
vexor::SettledEntries& settled_entries(nb::handle self, nb::handle topic) {
  nb::object all = own_dict(self, "_settled_entries");
  nb::object record = get(all, topic);
  if (!nb::isinstance<vexor::SettledEntries>(record)) {
    record = nb::cast(vexor::SettledEntries(kRememberSettledSeconds));
    all[topic] = record;
  }
  return nb::cast<vexor::SettledEntries&>(record);
}

std::optional<vexor::StreamEntryId> parsed_entry_id(nb::handle entry_id) {
  return vexor::StreamEntryId::parse(py_str(field_text(entry_id)));
}

// An id that is not a Redis entry id (none is, from a real server) stays in
// the hand with its settle time, pruned by the same window.
void mark_settled(nb::handle self, nb::handle topic, nb::handle entry_id) {
  nb::object hand = entries_in_hand(self, topic);
  std::optional<vexor::StreamEntryId> id = parsed_entry_id(entry_id);
  if (!id) {
    hand[entry_id] = nb::float_(now());
    return;
  }
  settled_entries(self, topic).add(*id, now());
  if (contains(hand, entry_id)) PyDict_DelItem(hand.ptr(), entry_id.ptr());
}

// Whether the entry is in hand, or was settled and is still remembered.
bool seen_before(nb::handle self, nb::handle topic, nb::handle hand, nb::handle entry_id) {
  if (contains(hand, entry_id)) return true;
  std::optional<vexor::StreamEntryId> id = parsed_entry_id(entry_id);
  return id && settled_entries(self, topic).contains(*id);
}

// Sends writes gathered during a message's handling; false when Redis
// refused one of them (logged by the sender): those stay in `writes`.
Task<nb::object> writes_through(nb::object self, nb::object writes) {
  std::optional<std::string> failed;
  try {
    co_await send_gathered(self, writes);
  } catch (...) {
    failed = ordinary_failure(std::current_exception());
  }
  co_return nb::bool_(!failed);
}

// A message is acknowledged only once every write of its handling is in
// Redis: acknowledged with a write refused (Redis full for a moment), its
// output would be lost for good and the episode would wait for ever. The
// writes are those the poll gathered for it (the handler runs in a task that
// inherits the poll's write batch); refused ones stay with the entry, which
// stays pending, and the take-back sends them again.
Task<nb::object> acknowledge(nb::object steward, const Poller* p, nb::object msg) {
  nb::object topic = attr(steward, p->topic_attr);
  nb::object id = msg.attr("message_id");
  nb::object writes = G().write_batch.obj().attr("get")();
  if (is_list(writes) && nb::len(writes) > 0 && !truthy(co_await writes_through(steward, writes))) {
    entries_in_hand(steward, topic)[id] = writes;
    co_return nb::none();
  }
  co_await attr(steward, "acknowledge_message_from_topic")(id, topic, group_of(steward, p->group_suffix));
  mark_settled(steward, topic, id);
  co_return nb::none();
}

// Forgets settled entries past their time; with no handler in flight, an
// entry still marked as in hand belongs to a handler that was cancelled
// (its entry is left for a claim) and is forgotten too.
void prune_hand(nb::handle self, nb::handle topic, nb::handle hand) {
  nb::object in_flight = attr_or_none(self, "_in_flight_tasks");
  bool none_in_flight = !in_flight.is_none() && nb::len(in_flight) == 0;
  double t = now();
  nb::list drop;
  for (auto [id, settled] : checked<nb::dict>(hand, "entries in hand")) {
    if (is_list(settled)) continue;  // its refused writes are still to be sent
    if (settled.is_none() ? none_in_flight : t - nb::cast<double>(settled) > kRememberSettledSeconds)
      drop.append(id);
  }
  for (nb::handle id : drop) PyDict_DelItem(hand.ptr(), id.ptr());
  settled_entries(self, topic).forget_expired(t);
}

// Entries the server delivered to this consumer on a read whose reply was
// lost (the read timed out while Redis was paused, and Redis ran it once it
// went on): nobody handles them until they are claimed. The base's take-back
// finds them in this consumer's pending list, skipping the entries whose
// handlers still run. One of them that this steward settled lost its
// acknowledgement: it is acknowledged again, not handled twice; one whose
// writes Redis refused has them sent again, and is acknowledged once they
// are through.
Task<nb::object> take_back_lost_replies(nb::object self, nb::object take_back, nb::object topic,
                                        nb::object group, nb::object hand, nb::list& out) {
  nb::list running;
  for (auto [id, settled] : checked<nb::dict>(hand, "entries in hand"))
    if (settled.is_none()) running.append(id);
  nb::object taken = co_await take_back(topic, group, running);
  nb::list lost;
  for (nb::handle e : as_list(taken)) {
    nb::object id = field_text(getitem(e, nb::int_(0)));
    if (!seen_before(self, topic, hand, id)) {
      lost.append(e);
      continue;
    }
    nb::object refused = get(hand, id);
    if (is_list(refused) && !truthy(co_await writes_through(self, refused))) continue;
    co_await attr(self, "acknowledge_message_from_topic")(id, topic, group);
    mark_settled(self, topic, id);
  }
  nb::list unreadable;
  append_messages(lost, out, &unreadable);
  co_await settle_unreadable(self, topic, group, unreadable);
  if (nb::len(lost)) log().info("Took back %s entries of %s whose read reply was lost", nb::len(lost), topic);
  co_return nb::none();
}

// Entries of the group that were delivered but never acknowledged and have
// sat idle since (a reply lost when the steward or Redis was paused past the
// socket time-out, a steward that died): taken over by this steward every
// few seconds and handled like new ones, so nothing stays pending for good.
// The base's claim decides what counts as idle; a base without one claims
// nothing.
Task<nb::object> claim_left_over(nb::object self, const Poller* p, nb::object topic, nb::object group) {
  nb::list out;
  nb::object last = own_dict(self, "_last_claim_at");
  double t = now();
  nb::object previous = get(last, p->topic_attr);
  if (!previous.is_none() && t - nb::cast<double>(previous) < kClaimEverySeconds) co_return out;
  last[p->topic_attr] = nb::float_(t);
  nb::object client = attr_or_none(self, "redis_client");
  if (client.is_none()) co_return out;
  if (!run_lock_current(self)) co_await confirm_run_lock(self);
  nb::object hand = entries_in_hand(self, topic);
  prune_hand(self, topic, hand);
  nb::object claim = attr_or_none(self, "claim_idle_entries");
  nb::object take_back = attr_or_none(self, "take_back_lost_entries");
  nb::object claimed;
  std::optional<std::string> failed;
  try {
    if (!take_back.is_none()) co_await take_back_lost_replies(self, take_back, topic, group, hand, out);
  } catch (...) {
    failed = ordinary_failure(std::current_exception());
  }
  if (failed) log().debug("Taking back entries of lost replies in %s failed: %s", topic, *failed);
  failed.reset();
  try {
    if (!claim.is_none()) claimed = co_await claim(topic, group);
  } catch (...) {
    failed = ordinary_failure(std::current_exception());
  }
  if (failed) {
    // The read that follows meets the same trouble and reports it.
    log().debug("Claiming entries left pending in %s failed: %s", topic, *failed);
    co_return out;
  }
  if (claim.is_none()) co_return out;
  // A claim takes idle entries of any consumer, this one's included: those
  // still in hand are being handled (or were) and are not handled again.
  nb::list fresh;
  for (nb::handle e : as_list(claimed))
    if (!seen_before(self, topic, hand, field_text(getitem(e, nb::int_(0))))) fresh.append(e);
  size_t before = nb::len(out);
  nb::list unreadable;
  append_messages(fresh, out, &unreadable);
  co_await settle_unreadable(self, topic, group, unreadable);
  if (nb::len(out) > before)
    log().info("Claimed %s entries left pending in %s", nb::len(out) - before, topic);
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
    nb::object hand = entries_in_hand(self, topic);
    nb::list batch = as_list(messages);
    for (nb::handle m : batch) hand[m.attr("message_id")] = nb::none();
    size_t handed = 0;
    std::exception_ptr stopped;
    try {
      for (; handed < batch.size(); ++handed) {
        nb::object msg = batch[handed];
        std::optional<std::string> dispatch_failed;
        // The message's own write batch, which the handler's task inherits:
        // its acknowledgement sends what the handling wrote.
        std::exception_ptr dispatch_error;
        co_await run_with_batch(
            nb::list(),
            attr(self, "dispatch_message")(msg, nb::arg("process_fn") = handler, nb::arg("ack_fn") = ack,
                                           nb::arg("publish_output") = false),
            dispatch_error);
        if (dispatch_error) dispatch_failed = ordinary_failure(dispatch_error);
        if (dispatch_failed) {
          log().error((std::string(p->dispatch_failure) + "%s: %s").c_str(), msg.attr("message_id"),
                      *dispatch_failed);
          co_await attr(self, "acknowledge_message_from_topic")(
              msg.attr("message_id"), attr(self, p->topic_attr), group_of(self, p->group_suffix));
          mark_settled(self, topic, msg.attr("message_id"));
        }
      }
    } catch (...) {
      stopped = std::current_exception();
    }
    // Entries of a batch that were never handed to the dispatch (the poll
    // was cancelled) are no longer in hand: a later look takes them back.
    if (stopped) {
      for (size_t i = handed; i < batch.size(); ++i) {
        nb::object id = batch[i].attr("message_id");
        if (contains(hand, id) && hand[id].is_none()) PyDict_DelItem(hand.ptr(), id.ptr());
      }
      std::rethrow_exception(stopped);
    }
  } catch (...) {
    failed = ordinary_failure(std::current_exception());
  }
  if (failed) error_throttled(self, p->read_failure, (std::string(p->read_failure) + "%s").c_str(), *failed);
  co_return nb::none();
}

}  // namespace

void bind_pollers_support(nb::module_& m) {
  nb::class_<vexor::SettledEntries>(m, "_SettledEntries",
                                    "The entries of a stream settled lately, remembered for a while.")
      .def("__len__", &vexor::SettledEntries::size)
      .def(
          "__contains__",
          [](const vexor::SettledEntries& record, nb::handle entry_id) {
            std::optional<vexor::StreamEntryId> id = parsed_entry_id(entry_id);
            return id && record.contains(*id);
          },
          nb::arg("entry_id"));
  nb::class_<StreamAck>(m, "_StreamAck", "Acknowledges a message in the stream and group of one poller.")
      .def(
          "__call__",
          [](StreamAck& a, nb::object msg) { return acknowledge(a.steward, a.poller, std::move(msg)); },
          nb::arg("msg"));
}

void define_pollers(PyClass& cls) {
  cls.def_async("_process_sim_observation_messages",
                [](nb::object self) { return poll(std::move(self), &kSimInfo); });
  cls.def_async("_process_skill_action_messages",
                [](nb::object self) { return poll(std::move(self), &kSkillActions); });
  cls.def_async("_process_resume_messages", [](nb::object self) { return poll(std::move(self), &kResume); });
}

}  // namespace episode_steward
