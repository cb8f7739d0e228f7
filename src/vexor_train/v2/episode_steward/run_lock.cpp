// The run lock: one steward at a time drives the simulators and nodes of one
// set of streams. A second steward started on the same streams would join the
// consumer groups, share every stream's entries with the first, and both would
// stall with half-joined episodes; it is refused instead, with one error line.
//
// The lock is a Redis key naming its holder, with an expiry that a task of the
// holder pushes back while the steward is connected. A steward that died frees
// the key within the expiry; a newcomer that finds the key held waits that
// long for it and is refused as soon as it sees the holder push it back.
//
// A steward that stalls (its process stopped, its loop blocked) for longer
// than the expiry loses the key to the next steward that comes. It must not
// drive the streams beside it when it goes on. Its writes and
// acknowledgements are fenced on the server: one script checks the key and
// only then runs them, so a call that was on its way out when the process
// stopped (past every check of the steward's own) is refused once another
// steward holds the key. Its reads and claims cannot run in a script: they
// pass a fence of the steward's own first, which counts on the lock for a
// lease measured from the moment the latest take was sent (a monotonic
// clock, which runs on while the process is stopped), a second short of the
// expiry that the server counts from a later moment; past the lease it asks
// Redis before going on. A steward that finds another holding its key says
// so in one error line and does nothing more on its streams; start() then
// ends with a RuntimeError, as a refused steward's connect() does.
#include <chrono>

#include "steward.hpp"
#include "vexor/bind/digest.hpp"

namespace episode_steward {

using namespace vexor::bind;

namespace {

constexpr long long kExpiryMs = 15000;
constexpr double kRefreshSeconds = 5.0;
constexpr double kRetrySeconds = 0.5;
constexpr double kLeaseSeconds = kExpiryMs / 1000.0 - 1.0;

// Takes the key when it is free or already the caller's and sets its expiry;
// answers the holder. One script, so that no other steward comes in between.
constexpr const char* kTake =
    "local holder = redis.call('GET', KEYS[1]) "
    "if holder == false or holder == ARGV[1] then "
    "redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2]) return ARGV[1] end "
    "return holder";
constexpr const char* kRelease =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";
// Runs the calls KEYS[2..] (ARGV from the third on: per call its command,
// its argument count and its arguments) once the key KEYS[1] is found to be
// the caller's, ARGV[1] (any holder passes when that is empty); a key nobody
// holds is taken as kTake does, for ARGV[2] ms. Answers the holder when it
// is another, else per call its reply or its error: each call runs on its
// own, as in a pipeline, so a refused one (a full Redis) does not stop the
// others.
constexpr const char* kFenced =
    "local holder = redis.call('GET', KEYS[1]) "
    "if ARGV[1] ~= '' then "
    "if holder and holder ~= ARGV[1] then return holder end "
    "if not holder then redis.pcall('SET', KEYS[1], ARGV[1], 'PX', ARGV[2]) end "
    "end "
    "local out, a = {}, 3 "
    "for i = 2, #KEYS do "
    "local n = tonumber(ARGV[a + 1]) "
    "out[i - 1] = redis.pcall(ARGV[a], KEYS[i], unpack(ARGV, a + 2, a + 1 + n)) "
    "a = a + 2 + n "
    "end "
    "return out";

nb::object lock_key(nb::handle self) {
  return nb::str((py_str(attr(self, "sim_info_topic")) + ":steward").c_str());
}

// This steward's name in the key: its identity and its consumer name, which
// tells two stewards of the same identity apart.
nb::object holder_name(nb::handle self) {
  return nb::str(
      (py_str(attr(self, "episode_steward_id")) + " (" + py_str(attr(self, "consumer_name")) + ")").c_str());
}

Task<nb::object> sleep_for(double seconds) {
  co_await G().names("asyncio").attr("sleep")(seconds);
  co_return nb::none();
}

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Takes the key (or pushes its expiry back) and answers its holder; when it
// is this steward, its lease starts over from the moment the take was sent.
Task<nb::object> take(nb::object self, nb::object key, nb::object mine) {
  double sent = monotonic_seconds();
  nb::object holder =
      field_text(co_await attr(self, "redis_client").attr("eval")(kTake, 1, key, mine, kExpiryMs));
  if (eq(holder, mine)) set_attr(self, "_run_lock_valid_until", nb::float_(sent + kLeaseSeconds));
  co_return holder;
}

// The steward's end on its streams once it knows that another steward holds
// its lock: one error line, the running state ended; every fence raises from
// now on.
void give_up(nb::handle self, nb::handle key, nb::handle holder) {
  if (!attr_or_none(self, "_run_lock_lost").is_none()) return;
  std::string line = "Episode steward " + py_str(attr(self, "episode_steward_id")) +
                     " cannot go on: its run lock on the streams of " + py_str(attr(self, "sim_info_topic")) +
                     " (the Redis key " + py_str(key) +
                     ") expired while it was stalled and episode steward " + py_str(holder) +
                     " took it; it reads, acknowledges and sends nothing more";
  log().error("%s", line);
  set_attr(self, "_run_lock_lost", nb::str(line.c_str(), line.size()));
  stop_running(self);
}

// Inside start() the loss ends the steward's work the way a cancellation
// does (no handler logs it as its own failure; start() raises the
// RuntimeError once it has shut down); outside it, the call that met the
// fence raises the RuntimeError itself.
[[noreturn]] void raise_lost(nb::handle self, nb::handle line) {
  if (truthy(attr_or_none(self, "_lock_loss_cancels")))
    raise(G().names("asyncio").attr("CancelledError"), py_str(line));
  raise_runtime_error(py_str(line));
}

// Runs while the steward is connected: pushes the expiry back, or takes the
// key again when it was lost (a restarted Redis keeps no keys).
Task<nb::object> keep_lock(nb::object self, nb::object key, nb::object mine) {
  while (true) {
    co_await sleep_for(kRefreshSeconds);
    std::optional<std::string> failed;
    nb::object holder;
    try {
      holder = co_await take(self, key, mine);
    } catch (...) {
      failed = ordinary_failure(std::current_exception());
    }
    if (failed) {
      error_throttled(self, "run lock", "Error renewing the run lock %s: %s", key, *failed);
    } else if (!eq(holder, mine)) {
      give_up(self, key, holder);
      co_return nb::none();
    }
  }
}

// Stops the task that renews the lock; waits for it to end when it runs on
// this event loop.
Task<nb::object> stop_keeping(nb::object self) {
  nb::object keeper = attr_or_none(self, "_run_lock_keeper");
  if (keeper.is_none()) co_return nb::none();
  set_attr(self, "_run_lock_keeper", nb::none());
  keeper.attr("cancel")();
  nb::object asyncio = G().names("asyncio");
  if (keeper.attr("get_loop")().is(asyncio.attr("get_running_loop")())) {
    nb::list one;
    one.append(keeper);
    co_await asyncio.attr("wait")(one);
  }
  co_return nb::none();
}

Task<nb::object> refuse(nb::object self, nb::object key, nb::object holder) {
  std::string line = "Episode steward " + py_str(attr(self, "episode_steward_id")) +
                     " cannot run: episode steward " + py_str(holder) + " already runs on the streams of " +
                     py_str(attr(self, "sim_info_topic")) + " (it holds the Redis key " + py_str(key) +
                     "; a steward that died frees it within " + std::to_string(kExpiryMs / 1000) + " s)";
  log().error("%s", line);
  co_await super_(G().steward_type.get(), self).attr("disconnect")();
  raise_runtime_error(line);
  co_return nb::none();
}

Task<nb::object> hold_run_lock(nb::object self) {
  nb::object key = lock_key(self);
  nb::object mine = holder_name(self);
  double waited = 0.0;
  long long last_ttl = -3;
  while (true) {
    nb::object holder = co_await take(self, key, mine);
    if (eq(holder, mine)) break;
    long long ttl = nb::cast<long long>(co_await attr(self, "redis_client").attr("pttl")(key));
    bool renewed = last_ttl >= 0 && ttl > last_ttl;
    if (renewed || waited > kExpiryMs / 1000.0 + 1.0) co_await refuse(self, key, holder);
    last_ttl = ttl;
    co_await sleep_for(kRetrySeconds);
    waited += kRetrySeconds;
  }
  set_attr(self, "_run_lock_lost", nb::none());
  nb::object keeper = attr_or_none(self, "_run_lock_keeper");
  if (keeper.is_none() || truthy(keeper.attr("done")())) {
    nb::object task = G().names("asyncio").attr("ensure_future")(nb::cast(keep_lock(self, key, mine)));
    set_attr(self, "_run_lock_keeper", task);
  }
  co_return nb::none();
}

Task<nb::object> disconnect(nb::object self) {
  co_await stop_keeping(self);
  nb::object client = attr_or_none(self, "redis_client");
  std::optional<std::string> failed;
  if (!client.is_none()) {
    try {
      co_await client.attr("eval")(kRelease, 1, lock_key(self), holder_name(self));
    } catch (...) {
      failed = ordinary_failure(std::current_exception());
    }
  }
  if (failed) log().debug("Releasing the run lock failed (it expires on its own): %s", *failed);
  // Disconnected, the steward holds no lease: its calls fail on the missing
  // connection, not on the fence.
  set_attr(self, "_run_lock_valid_until", nb::none());
  co_await super_(G().steward_type.get(), self).attr("disconnect")();
  co_return nb::none();
}

}  // namespace

Task<nb::object> take_run_lock(nb::object self) { return hold_run_lock(std::move(self)); }

void raise_if_run_lock_lost(nb::handle self) {
  nb::object lost = attr_or_none(self, "_run_lock_lost");
  if (!lost.is_none()) raise_lost(self, lost);
}

bool run_lock_current(nb::handle self) {
  raise_if_run_lock_lost(self);
  nb::object until = attr_or_none(self, "_run_lock_valid_until");
  return until.is_none() || monotonic_seconds() < nb::cast<double>(until);
}

Task<nb::object> confirm_run_lock(nb::object self) {
  nb::object key = lock_key(self);
  nb::object mine = holder_name(self);
  nb::object holder;
  std::exception_ptr failed;
  try {
    holder = co_await take(self, key, mine);
  } catch (...) {
    ordinary_failure(std::current_exception());
    failed = std::current_exception();
  }
  if (failed) {
    // A Redis that refuses writes (memory full) still answers reads: the
    // steward goes on unless the key names another steward, and asks again
    // at its next call. A Redis that answers nothing fails the call.
    nb::object seen;
    try {
      seen = co_await attr(self, "redis_client").attr("get")(key);
    } catch (...) {
      ordinary_failure(std::current_exception());
      std::rethrow_exception(failed);
    }
    if (seen.is_none()) co_return nb::none();
    holder = field_text(seen);
    if (eq(holder, mine)) co_return nb::none();
  }
  if (!eq(holder, mine)) {
    give_up(self, key, holder);
    raise_lost(self, attr(self, "_run_lock_lost"));
  }
  co_return nb::none();
}

Task<nb::object> fenced_calls(nb::object self, nb::object client, nb::list calls) {
  raise_if_run_lock_lost(self);
  // A steward that took no lock (not connected through connect()) is not
  // fenced, as with the lease.
  bool holds = !attr_or_none(self, "_run_lock_valid_until").is_none();
  nb::object key = lock_key(self);
  nb::object mine = holds ? holder_name(self) : nb::str("");
  nb::list keys;
  keys.append(key);
  nb::list args;
  args.append(mine);
  args.append(nb::int_(kExpiryMs));
  for (nb::handle call : calls) {
    keys.append(getitem(call, nb::int_(1)));
    nb::list call_args = as_list(getitem(call, nb::int_(2)));
    args.append(getitem(call, nb::int_(0)));
    args.append(nb::int_(call_args.size()));
    args.extend(call_args);
  }
  static const std::string sha = hex_digest("sha1", kFenced);
  nb::list argv;
  argv.append(nb::str(sha.c_str(), sha.size()));
  argv.append(nb::int_(keys.size()));
  argv.extend(keys);
  argv.extend(args);
  nb::tuple all = as_tuple(argv);
  nb::object reply;
  bool unknown = false;
  try {
    reply = co_await client.attr("evalsha")(*all);
  } catch (nb::python_error& e) {
    // A restarted Redis keeps no scripts: the script itself goes along, once.
    if (!e.matches(late("redis.exceptions", "NoScriptError"))) throw;
    unknown = true;
  }
  if (unknown) {
    argv[0] = nb::str(kFenced);
    reply = co_await client.attr("eval")(*as_tuple(argv));
  }
  if (is_list(reply)) co_return reply;
  give_up(self, key, field_text(reply));
  raise_lost(self, attr(self, "_run_lock_lost"));
  co_return nb::none();
}

void end_lock_loss_cancels(nb::handle self) {
  set_attr(self, "_lock_loss_cancels", nb::bool_(false));
  nb::object lost = attr_or_none(self, "_run_lock_lost");
  if (!lost.is_none()) raise_runtime_error(py_str(lost));
}

void define_run_lock(PyClass& cls) { cls.def_async("disconnect", &disconnect); }

}  // namespace episode_steward
