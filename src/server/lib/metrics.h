// The service's counters, gauges and histograms, and the text exposition
// format 0.0.4 that /metrics answers with:
//
//   # HELP orvane_sessions Clients served now.
//   # TYPE orvane_sessions gauge
//   orvane_sessions 3
//
// Every update is one or two relaxed atomic operations: no lock and no
// allocation, so the echo and HTTP loops may count. A reader sees each value
// whole, though not all of them at the same instant.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "server/lib/platform.h"

namespace server::lib::metrics {

class Counter {
 public:
  void add(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  // Answers the value after the change.
  std::int64_t add(std::int64_t d) noexcept {
    return value_.fetch_add(d, std::memory_order_relaxed) + d;
  }
  std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Observations counted into fixed buckets: one per upper bound (ascending),
// and one more for what lies above the last bound. The sum is kept in
// millionths, so adding to it is exact and lock-free.
class Histogram {
 public:
  static constexpr std::size_t max_bounds = 15;
  // `bounds` outlives the histogram (a static array).
  explicit Histogram(std::span<const double> bounds) noexcept
      : bounds_(bounds.first(std::min(bounds.size(), max_bounds))) {}

  void observe(double v) noexcept;
  std::span<const double> bounds() const noexcept { return bounds_; }
  // The observations of bucket `i` alone; `i == bounds().size()` is the one above the last bound.
  std::uint64_t bucket(std::size_t i) const noexcept {
    return counts_[i].load(std::memory_order_relaxed);
  }
  double sum() const noexcept;

 private:
  std::span<const double> bounds_;
  std::array<std::atomic<std::uint64_t>, max_bounds + 1> counts_{};
  std::atomic<std::uint64_t> sum_millionths_{0};
};

// ---------------------------------------------------------------------------
// The text format.

struct Label {
  std::string_view name;
  std::string_view value;
};

// A label value between its double quotes: \ " and line feed escaped.
void append_label_value(std::string& out, std::string_view value);
// A sample value: shortest decimal form, "+Inf", "-Inf" or "NaN".
void append_value(std::string& out, double v);

class Exposition {
 public:
  // Starts a family: its HELP line (\ and line feed escaped) and its TYPE
  // line ("counter", "gauge" or "histogram").
  void family(std::string_view name, std::string_view type, std::string_view help);
  // name{labels} value
  template <class T>
  requires std::is_arithmetic_v<T>
  void sample(std::string_view name, std::initializer_list<Label> labels, T value) {
    begin_sample(name, {}, labels, nullptr);
    if constexpr (std::is_floating_point_v<T>) {
      append_value(out_, static_cast<double>(value));
    } else if constexpr (std::is_signed_v<T>) {
      out_ += std::to_string(static_cast<long long>(value));
    } else {
      out_ += std::to_string(static_cast<unsigned long long>(value));
    }
    out_ += '\n';
  }
  // name_bucket{labels,le="bound"} for each bound and "+Inf", counted from
  // below, then name_sum and name_count; the count is the "+Inf" bucket's.
  void histogram(std::string_view name, std::initializer_list<Label> labels, const Histogram& h);

  const std::string& text() const noexcept { return out_; }
  std::string take() noexcept { return std::move(out_); }

 private:
  void begin_sample(std::string_view name, std::string_view suffix,
                    std::initializer_list<Label> labels, const Label* last);
  std::string out_;
};

// ---------------------------------------------------------------------------
// What the service counts.

enum class Relay { mardocmdstat, valid, report };
enum class RelayAnswer { ok, failed, empty };
enum class Listener { presence, http };

inline constexpr std::array<std::string_view, 3> relay_routes = {"mardocmdstat", "valid", "report"};
inline constexpr std::array<std::string_view, 3> relay_answers = {"ok", "failed", "empty"};

// Why a relay was not answered "ok", after what libcurl reported for its
// call: a connection refused or not reachable (another error of the
// connect), a host name not found, the time limit, a TLS failure, the tenth
// redirect, a URL or a redirect's target that is no http or https URL, a
// connection lost before the reply was whole, a reply that is not HTTP or
// whose gzip is damaged, a body longer than "ok", a body that is not "ok",
// and anything else (out of memory, a failed call of libcurl's own).
enum class RelayFailure {
  refused,
  unreachable,
  name_not_found,
  timed_out,
  tls,
  too_many_redirects,
  bad_url,
  connection_lost,
  bad_reply,
  reply_too_long,
  reply_not_ok,
  other,
};
inline constexpr std::array<std::string_view, 12> relay_failures = {
    "refused",   "unreachable",        "name_not_found", "timed_out",
    "tls",       "too_many_redirects", "bad_url",        "connection_lost",
    "bad_reply", "reply_too_long",     "reply_not_ok",   "other"};

// A route's recent relays, for the admin: times in milliseconds since 1970,
// 0 for none yet.
struct RelayState {
  std::int64_t last_ok_ms = 0;
  std::int64_t last_failure_ms = 0;
  RelayFailure last_failure = RelayFailure::other;
  // Its last 3 relays were not answered "ok" (all of them, when it has had fewer).
  bool failing = false;
};

// Relays so far, by route and answer: counts[route][answer].
using RelayCounts = std::array<std::array<std::uint64_t, 3>, 3>;

// One presence session listed, and one ended after lasting `lasted`:
// orvane_sessions, orvane_sessions_total and the minute's peak, and
// orvane_session_duration_seconds.
void session_begun() noexcept;
void session_ended(std::chrono::steady_clock::duration lasted) noexcept;

// One relay answered: `why` counts unless the answer is "ok".
void relay_done(Relay route, RelayAnswer answer, RelayFailure why,
                std::chrono::steady_clock::duration took) noexcept;
void accept_retry(Listener listener) noexcept;

// The route table's patterns that /metrics may name, by index.
inline constexpr std::size_t max_routes = 31;
// One HTTP answer: `route` is the index of the route table's entry that
// decided it, -1 for none; `code` its status.
void http_request(int route, unsigned code) noexcept;
// The same for a status line such as "431 Request Header Fields Too Large".
void http_request(int route, std::string_view status) noexcept;
// An HTTP connection ended by a failure inside the service (out of memory,
// say) rather than by its client or the network.
void http_connection_failed() noexcept;

// The presence listener: its accept queue holds the clients that wait for a
// seat. Set once, when it is open.
void presence_listener(platform::native_socket listener) noexcept;
// The clients waiting for a seat now: connected, not yet served. Nothing
// where the system cannot tell (before the listener is set, or on Windows).
std::optional<std::int64_t> sessions_waiting() noexcept;

std::int64_t sessions_now() noexcept;
// The most sessions there were at once since the previous call (at least
// those of now), for one sample a minute.
std::int64_t take_session_peak() noexcept;
RelayCounts relay_counts() noexcept;
std::array<RelayState, 3> relay_states() noexcept;

// The whole exposition; `routes` names the route table's entries by index,
// `version` is the service's and `max_sessions` its session limit.
std::string expose(std::span<const std::string_view> routes, std::string_view version,
                   std::int64_t max_sessions);

}  // namespace server::lib::metrics
