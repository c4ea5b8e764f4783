#include "server/lib/metrics.h"

#include <charconv>
#include <cmath>

#include "server/lib/platform.h"

namespace server::lib::metrics {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// Ended sessions last from seconds to a working day and more.
constexpr double session_bounds[] = {1, 10, 60, 300, 900, 1800, 3600, 7200, 14400, 28800, 86400};
// A relay's call is cut off after 2 s.
constexpr double relay_bounds[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 1.5, 2, 2.5};

// HTTP answers by route (0 for none, then the table's entries) and status.
constexpr unsigned first_code = 100;
constexpr unsigned last_code = 599;
using CodeCounters = std::array<Counter, last_code - first_code + 1>;

// What the admin is told of a route's recent relays. The last failure's
// time and reason are one word, (milliseconds << 8) | reason, so a reader
// never sees the time of one failure with the reason of another.
struct RelayRecent {
  std::atomic<std::int64_t> last_ok_ms{0};
  std::atomic<std::uint64_t> last_failure{0};
  std::atomic<std::uint64_t> failures_in_a_row{0};
  std::array<Counter, relay_failures.size()> failures;
};

struct Service {
  Gauge sessions;
  std::atomic<std::int64_t> session_peak{0};
  Counter sessions_total;
  Histogram session_duration{session_bounds};
  std::array<std::array<Counter, 3>, 3> relays;
  std::array<Histogram, 3> relay_duration{Histogram{relay_bounds}, Histogram{relay_bounds},
                                          Histogram{relay_bounds}};
  std::array<RelayRecent, 3> relay_recent;
  std::array<Counter, 2> accept_retries;
  std::array<CodeCounters, max_routes + 1> http;
  Counter http_connection_errors;
};

Service& service() noexcept {
  static Service s;
  return s;
}

double seconds(std::chrono::steady_clock::duration d) noexcept {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

void Histogram::observe(double v) noexcept {
  if (!(v >= 0)) v = 0;  // durations; NaN too
  std::size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  counts_[i].fetch_add(1, relaxed);
  sum_millionths_.fetch_add(static_cast<std::uint64_t>(std::llround(v * 1e6)), relaxed);
}

double Histogram::sum() const noexcept {
  return static_cast<double>(sum_millionths_.load(relaxed)) / 1e6;
}

void append_label_value(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

void append_value(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
  }
}

void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  for (char c : help) {
    if (c == '\\') {
      out_ += "\\\\";
    } else if (c == '\n') {
      out_ += "\\n";
    } else {
      out_ += c;
    }
  }
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void Exposition::begin_sample(std::string_view name, std::string_view suffix,
                              std::initializer_list<Label> labels, const Label* last) {
  out_ += name;
  out_ += suffix;
  if (labels.size() != 0 || last != nullptr) {
    char sep = '{';
    auto one = [&](const Label& l) {
      out_ += sep;
      out_ += l.name;
      out_ += "=\"";
      append_label_value(out_, l.value);
      out_ += '"';
      sep = ',';
    };
    for (const Label& l : labels) one(l);
    if (last != nullptr) one(*last);
    out_ += '}';
  }
  out_ += ' ';
}

void Exposition::histogram(std::string_view name, std::initializer_list<Label> labels,
                           const Histogram& h) {
  // Each bucket is read once: the counts from below then agree with the
  // "+Inf" bucket and the count, even while observations go on.
  std::uint64_t below = 0;
  std::string bound;
  const std::span<const double> bounds = h.bounds();
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    below += h.bucket(i);
    bound.clear();
    if (i < bounds.size()) {
      append_value(bound, bounds[i]);
    } else {
      bound = "+Inf";
    }
    Label le{"le", bound};
    begin_sample(name, "_bucket", labels, &le);
    out_ += std::to_string(below);
    out_ += '\n';
  }
  begin_sample(name, "_sum", labels, nullptr);
  append_value(out_, h.sum());
  out_ += '\n';
  begin_sample(name, "_count", labels, nullptr);
  out_ += std::to_string(below);
  out_ += '\n';
}

void session_begun() noexcept {
  Service& s = service();
  std::int64_t now = s.sessions.add(1);
  s.sessions_total.add();
  std::int64_t peak = s.session_peak.load(relaxed);
  while (peak < now && !s.session_peak.compare_exchange_weak(peak, now, relaxed)) {
  }
}

void session_ended(std::chrono::steady_clock::duration lasted) noexcept {
  Service& s = service();
  s.sessions.add(-1);
  s.session_duration.observe(seconds(lasted));
}

void relay_done(Relay route, RelayAnswer answer, RelayFailure why,
                std::chrono::steady_clock::duration took) noexcept {
  Service& s = service();
  auto r = static_cast<std::size_t>(route);
  s.relays[r][static_cast<std::size_t>(answer)].add();
  s.relay_duration[r].observe(seconds(took));
  RelayRecent& recent = s.relay_recent[r];
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  if (answer == RelayAnswer::ok) {
    recent.last_ok_ms.store(now_ms, relaxed);
    recent.failures_in_a_row.store(0, relaxed);
    return;
  }
  recent.failures[static_cast<std::size_t>(why)].add();
  recent.last_failure.store(
      static_cast<std::uint64_t>(now_ms) << 8 | static_cast<std::uint64_t>(why), relaxed);
  recent.failures_in_a_row.fetch_add(1, relaxed);
}

void accept_retry(Listener listener) noexcept {
  service().accept_retries[static_cast<std::size_t>(listener)].add();
}

void http_request(int route, unsigned code) noexcept {
  if (code < first_code || code > last_code) return;
  std::size_t row = route >= 0 && static_cast<std::size_t>(route) < max_routes
                        ? static_cast<std::size_t>(route) + 1
                        : 0;
  service().http[row][code - first_code].add();
}

void http_request(int route, std::string_view status) noexcept {
  unsigned code = 0;
  std::from_chars(status.data(), status.data() + std::min<std::size_t>(status.size(), 3), code);
  http_request(route, code);
}

void http_connection_failed() noexcept { service().http_connection_errors.add(); }

namespace {

std::atomic<bool> listener_set{false};
std::atomic<platform::native_socket> listener_socket{};

}  // namespace

void presence_listener(platform::native_socket listener) noexcept {
  listener_socket.store(listener, std::memory_order_relaxed);
  listener_set.store(true, std::memory_order_release);
}

std::optional<std::int64_t> sessions_waiting() noexcept {
  if (!listener_set.load(std::memory_order_acquire)) return std::nullopt;
  return platform::accept_queue_length(listener_socket.load(std::memory_order_relaxed));
}

std::int64_t sessions_now() noexcept { return service().sessions.value(); }

std::int64_t take_session_peak() noexcept {
  Service& s = service();
  std::int64_t now = s.sessions.value();
  return std::max(now, s.session_peak.exchange(now, relaxed));
}

RelayCounts relay_counts() noexcept {
  RelayCounts out{};
  const Service& s = service();
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t a = 0; a < 3; ++a) out[r][a] = s.relays[r][a].value();
  }
  return out;
}

std::array<RelayState, 3> relay_states() noexcept {
  std::array<RelayState, 3> out{};
  const Service& s = service();
  for (std::size_t r = 0; r < out.size(); ++r) {
    const RelayRecent& recent = s.relay_recent[r];
    std::uint64_t failure = recent.last_failure.load(relaxed);
    out[r].last_ok_ms = recent.last_ok_ms.load(relaxed);
    out[r].last_failure_ms = static_cast<std::int64_t>(failure >> 8);
    out[r].last_failure = static_cast<RelayFailure>(
        std::min<std::uint64_t>(failure & 0xff, relay_failures.size() - 1));
    std::uint64_t in_a_row = recent.failures_in_a_row.load(relaxed);
    std::uint64_t all = 0;
    for (const Counter& c : s.relays[r]) all += c.value();
    out[r].failing = in_a_row > 0 && (in_a_row >= 3 || in_a_row >= all);
  }
  return out;
}

std::string expose(std::span<const std::string_view> routes, std::string_view version,
                   std::int64_t max_sessions) {
  const Service& s = service();
  Exposition e;
  e.family("orvane_build_info", "gauge", "The version of the service; always 1.");
  e.sample("orvane_build_info", {{"version", version}}, 1);
  e.family("orvane_sessions", "gauge", "Clients served now.");
  e.sample("orvane_sessions", {}, s.sessions.value());
  e.family("orvane_sessions_max", "gauge", "Clients served at once at most (the max setting).");
  e.sample("orvane_sessions_max", {}, max_sessions);
  if (std::optional<std::int64_t> waiting = sessions_waiting()) {
    e.family("orvane_sessions_waiting", "gauge",
             "Clients connected and waiting for a seat (the presence listener's accept queue).");
    e.sample("orvane_sessions_waiting", {}, *waiting);
  }
  e.family("orvane_sessions_total", "counter", "Sessions begun.");
  e.sample("orvane_sessions_total", {}, s.sessions_total.value());
  e.family("orvane_session_duration_seconds", "histogram", "How long the ended sessions lasted.");
  e.histogram("orvane_session_duration_seconds", {}, s.session_duration);

  e.family("orvane_relays_total", "counter",
           "Relays to the support service, by route and answer to the client.");
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t a = 0; a < 3; ++a) {
      e.sample("orvane_relays_total", {{"route", relay_routes[r]}, {"answer", relay_answers[a]}},
               s.relays[r][a].value());
    }
  }
  e.family("orvane_relay_duration_seconds", "histogram",
           "How long the relays' calls to the support service took.");
  for (std::size_t r = 0; r < 3; ++r) {
    e.histogram("orvane_relay_duration_seconds", {{"route", relay_routes[r]}}, s.relay_duration[r]);
  }

  e.family("orvane_relay_failures_total", "counter",
           "Relays not answered \"ok\", by route and why, after what libcurl reported.");
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t why = 0; why < relay_failures.size(); ++why) {
      e.sample("orvane_relay_failures_total",
               {{"route", relay_routes[r]}, {"reason", relay_failures[why]}},
               s.relay_recent[r].failures[why].value());
    }
  }
  e.family("orvane_relay_last_ok_timestamp_seconds", "gauge",
           "When a relay of the route was last answered \"ok\", in seconds since 1970; 0 before "
           "the first.");
  for (std::size_t r = 0; r < 3; ++r) {
    auto ms = s.relay_recent[r].last_ok_ms.load(relaxed);
    e.sample("orvane_relay_last_ok_timestamp_seconds", {{"route", relay_routes[r]}},
             static_cast<double>(ms) / 1000);
  }

  e.family("orvane_http_requests_total", "counter",
           "HTTP answers, by route pattern (or none) and status code.");
  for (std::size_t row = 0; row < s.http.size(); ++row) {
    std::string_view route = "none";
    if (row > 0) {
      if (row - 1 >= routes.size()) break;
      route = routes[row - 1];
    }
    for (std::size_t i = 0; i < s.http[row].size(); ++i) {
      std::uint64_t n = s.http[row][i].value();
      if (n == 0) continue;
      std::string code = std::to_string(first_code + i);
      e.sample("orvane_http_requests_total", {{"route", route}, {"code", code}}, n);
    }
  }
  e.family(
      "orvane_http_connection_errors_total", "counter",
      "HTTP connections ended by a failure inside the service, such as running out of memory.");
  e.sample("orvane_http_connection_errors_total", {}, s.http_connection_errors.value());
  e.family("orvane_accept_retries_total", "counter",
           "Accepts that failed for a while and were tried again, by listener.");
  e.sample("orvane_accept_retries_total", {{"listener", "presence"}}, s.accept_retries[0].value());
  e.sample("orvane_accept_retries_total", {{"listener", "http"}}, s.accept_retries[1].value());

  platform::ProcessStats p = platform::process_stats();
  if (p.start_time_s >= 0) {
    e.family("process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.");
    e.sample("process_start_time_seconds", {}, p.start_time_s);
  }
  if (p.open_fds >= 0) {
    e.family("process_open_fds", "gauge", "Number of open file descriptors.");
    e.sample("process_open_fds", {}, p.open_fds);
  }
  if (p.resident_bytes >= 0) {
    e.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    e.sample("process_resident_memory_bytes", {}, p.resident_bytes);
  }
  return e.take();
}

}  // namespace server::lib::metrics
