#include "capture/monitor.hpp"

#include "capture/capture_sink.hpp"
#include "capture/worker_start.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "base/line_splitter.hpp"
#include "base/random_name.hpp"
#include "base/text.hpp"

namespace wren {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view started_line = "Capture started.";
constexpr std::string_view gap_prefix = "Capture gap: ";
constexpr std::string_view gap_suffix = " records dropped so far.";
constexpr std::string_view status_prefix = "status=";

bool is_ascii_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::vector<std::string_view> split_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_white_space(text[i])) ++i;
    const std::size_t begin = i;
    while (i < text.size() && !is_ascii_white_space(text[i])) ++i;
    if (i > begin) tokens.push_back(text.substr(begin, i - begin));
  }
  return tokens;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal order of magnitude of a number that does not fit a double: below 0 for one too
// small (which reads as zero), above for one too large. `text` is digits, an optional fraction
// and an optional exponent, as `from_chars` took them.
bool is_too_small(std::string_view text) {
  const std::size_t exponent_at = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, exponent_at);
  std::int64_t exponent = 0;
  if (exponent_at != std::string_view::npos) {
    std::string_view digits = text.substr(exponent_at + 1);
    const bool negative = digits.starts_with('-');
    if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
    for (char c : digits) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000);
    if (negative) exponent = -exponent;
  }
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return true;
  const std::int64_t order = first < point ? static_cast<std::int64_t>(point - first) : -static_cast<std::int64_t>(first - point - 1);
  return order + exponent <= 0;
}

// A decimal number read as a double, with an optional sign, fraction and exponent.
std::optional<double> parse_f64(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !(is_digit(text.front()) || text.front() == '.')) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    value = is_too_small(text) ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (error != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<std::uint8_t> parse_byte(std::string_view text) {
  if (text.size() != 2) return std::nullopt;
  const int high = hex_digit_value(static_cast<unsigned char>(text[0]));
  const int low = hex_digit_value(static_cast<unsigned char>(text[1]));
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<std::uint8_t>(high * 16 + low);
}

// What one read of a line gave.
enum class LineRead : std::uint8_t { line, end, not_utf8, failed };

// Lines of a pipe, read a block at a time. One carriage return before a line's feed is removed; a
// last line without a feed still counts. A line is not limited by the block's size.
class LineReader {
 public:
  explicit LineReader(os::PipeReader& pipe)
      : pipe_(pipe), block_(capture_reader_buffer_size), lines_({.strip_carriage_return = true}) {}

  [[nodiscard]] LineRead next(std::string& line) {
    while (true) {
      if (const auto complete = lines_.next_line()) {
        line.assign(*complete);
        break;
      }
      auto n = pipe_.read(block_);
      if (!n) return LineRead::failed;
      if (*n == 0) {
        line = lines_.take_rest();
        if (line.empty()) return LineRead::end;
        break;
      }
      lines_.feed(std::span(block_).first(*n));
    }
    return is_valid_utf8(line) ? LineRead::line : LineRead::not_utf8;
  }

 private:
  os::PipeReader& pipe_;
  std::vector<std::uint8_t> block_;
  LineSplitter lines_;
};

// Waits for a pipe reader thread until `deadline`, then cuts its pipe off and joins it.
void finish_pipe_reader(std::expected<WorkerThread, os::Error>& reader, os::PipeReader& pipe,
                        Clock::time_point deadline) {
  if (!reader) return;
  while (!reader->finished() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!reader->finished()) pipe.cancel();
  (void)reader->join();
}

std::string with_system_text(std::string_view sentence, const os::Error& error) {
  std::string text(sentence);
  text += error.text;
  return text;
}

}  // namespace

std::optional<ReaderRecord> parse_capture_record_line(std::string_view line) {
  const auto tokens = split_tokens(line.substr(0, line.find('|')));
  if (tokens.size() < 5) return std::nullopt;
  ReaderRecord record;

  const auto sequence = parse_unsigned<std::uint64_t>(tokens[0], 10, PlusSign::allowed);
  if (!sequence || *sequence == 0) return std::nullopt;
  record.sequence = *sequence;

  const auto elapsed = parse_f64(tokens[1]);
  if (!elapsed || !std::isfinite(*elapsed) || *elapsed < 0) return std::nullopt;
  record.elapsed = *elapsed;

  if (tokens[2] == "TX") {
    record.direction = Direction::tx;
  } else if (tokens[2] == "RX") {
    record.direction = Direction::rx;
  } else {
    return std::nullopt;
  }

  const std::size_t slash = tokens[3].find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto transferred = parse_unsigned<std::uint64_t>(tokens[3].substr(0, slash), 10, PlusSign::allowed);
  const auto count = parse_unsigned<std::uint64_t>(tokens[3].substr(slash + 1), 10, PlusSign::allowed);
  if (!transferred || !count || *count > capture_reader_max_payload || *count > *transferred) return std::nullopt;
  record.transferred = *transferred;

  if (!tokens[4].starts_with(status_prefix)) return std::nullopt;
  const auto status = parse_unsigned<std::uint32_t>(tokens[4].substr(status_prefix.size()), 16);
  if (!status) return std::nullopt;
  record.status = *status;

  if (tokens.size() != 5 + *count) return std::nullopt;
  record.bytes.reserve(*count);
  for (std::size_t i = 5; i < tokens.size(); ++i) {
    const auto byte = parse_byte(tokens[i]);
    if (!byte) return std::nullopt;
    record.bytes.push_back(*byte);
  }
  return record;
}

std::optional<std::uint64_t> parse_capture_gap_line(std::string_view line) {
  if (line.size() < gap_prefix.size() + gap_suffix.size()) return std::nullopt;
  if (!line.starts_with(gap_prefix) || !line.ends_with(gap_suffix)) return std::nullopt;
  return parse_unsigned<std::uint64_t>(line.substr(gap_prefix.size(), line.size() - gap_prefix.size() - gap_suffix.size()), 10,
                                       PlusSign::allowed);
}

std::string map_capture_reader_message(std::string_view text) {
  if (text.find("Windows error 5)") != std::string_view::npos) {
    return "Capture access was denied. Run Wrenport as administrator on the lab VM.";
  }
  if (text.starts_with("Capture interface unavailable")) {
    return std::string(text) + " Check that the Wrenport capture driver is installed for this port.";
  }
  return std::string(text);
}

Result<std::filesystem::path> find_capture_reader(os::Processes& processes) {
  auto executable = processes.executable_path();
  if (!executable) return std::unexpected(std::move(executable.error().text));
  const std::filesystem::path folder = executable->parent_path();
  const std::filesystem::path package = folder / "Wrenport";
  const std::filesystem::path reader =
      processes.is_file(package / "portable") ? package / capture_reader_program : folder / capture_reader_program;
  if (!processes.is_file(reader)) return std::unexpected(std::string(capture_reader_missing_text));
  return reader;
}

os::Result<std::string> capture_stop_event_name(os::Random& random, std::uint32_t process_id,
                                                std::uint64_t session_id) {
  auto unique = random_alphanumeric(random, 16);
  if (!unique) return std::unexpected(unique.error());
  return "Wrenport-" + std::to_string(process_id) + "-" + std::to_string(session_id) + "-" + *unique;
}

Result<WorkerThread> start_capture_reader_backend(os::Processes& processes, os::Random& random,
                                                  std::string_view identity, std::uint64_t session_id,
                                                  SharedStopFlag stop, SharedTrafficBuffer buffer) {
  WREN_TRY(auto program, find_capture_reader(processes));
  const std::string_view event_failure = "Could not create the capture stop event. ";
  auto event_name = capture_stop_event_name(random, processes.current_process_id(), session_id);
  if (!event_name) return std::unexpected(with_system_text(event_failure, event_name.error()));
  auto event = processes.create_stop_event(*event_name);
  if (!event) return std::unexpected(with_system_text(event_failure, event.error()));
  // A failure from here on drops the event, which closes it.
  auto job = processes.create_job();
  if (!job) return std::unexpected(with_system_text("Could not configure the capture process. ", job.error()));

  CaptureReaderLaunch launch{std::move(program), std::string(identity), std::move(*event_name), std::move(*event),
                             std::move(*job),    {},                    stop,       std::move(buffer)};
  StopFlag& stopping = *stop;
  // A supervisor that could not start gives no result at all.
  return start_ready_worker(
      "",
      [&processes, launch = std::move(launch)](Sender<CaptureStartResult> ready) mutable {
        launch.start = std::move(ready);
        run_capture_reader_process(processes, std::move(launch));
      },
      stopping, capture_reader_start_timeout, capture_reader_late_text,
      [](const os::Error&) { return std::string(capture_reader_late_text); });
}

void run_capture_reader_process(os::Processes& processes, CaptureReaderLaunch launch) {
  const std::vector<std::string> arguments{launch.identity, "--until-stopped", launch.event_name};
  auto started = processes.start_process(launch.program, arguments);
  if (!started) {
    (void)launch.start.try_send(
        std::unexpected(with_system_text("Could not launch the capture reader. ", started.error())));
    return;
  }
  if (auto joined = launch.job->assign(*started->process); !joined) {
    (void)started->process->terminate();
    (void)started->process->wait();
    (void)launch.start.try_send(
        std::unexpected(with_system_text("Could not manage the capture process. ", joined.error())));
    return;
  }

  // The pipes stay here, so that they can be cut off below. A reader thread that cannot start
  // leaves its pipe unread; the watch below still ends the session.
  auto output = WorkerThread::spawn("", [&pipe = *started->output, buffer = launch.buffer] {
    capture_reader_output_loop(pipe, *buffer);
  });
  auto status = WorkerThread::spawn("", [&pipe = *started->errors, start = launch.start,
                                         buffer = launch.buffer]() mutable {
    capture_reader_status_loop(pipe, start, *buffer);
  });

  watch_capture_reader(*started->process, *launch.event, *launch.stop, *launch.buffer);

  // The reader has ended, but a process it started may still hold the pipes open; closing the job
  // ends it, so the pipe readers reach the end of their streams. One the job cannot reach (it left
  // the reader's process group where no cgroup could be made) would hold them for as long as it
  // runs, and a disconnect waits for this thread: the readers get a second, then are cut off.
  launch.job.reset();
  const auto deadline = Clock::now() + capture_reader_drain_timeout;
  finish_pipe_reader(output, *started->output, deadline);
  finish_pipe_reader(status, *started->errors, deadline);

  started->process.reset();
  launch.start = Sender<CaptureStartResult>();
  launch.buffer.reset();
  launch.stop.reset();
  launch.event.reset();
}

void capture_reader_status_loop(os::PipeReader& errors, Sender<CaptureStartResult>& start,
                                PoisonMutex<TrafficBuffer>& buffer) {
  LineReader reader(errors);
  std::string line;
  const LineRead first = reader.next(line);
  CaptureStartResult result;
  if (first != LineRead::line) {
    result = std::unexpected(std::string(capture_reader_exited_text));
  } else if (!line.starts_with(started_line)) {
    result = std::unexpected(map_capture_reader_message(line));
  }
  (void)start.try_send(std::move(result));
  if (first != LineRead::line) return;

  while (true) {
    const LineRead read = reader.next(line);
    if (read == LineRead::end || read == LineRead::failed) return;
    // Ending here would close the pipe under a reader that still writes to it: its next status
    // line would kill it with SIGPIPE and lose the record it was about to write.
    if (read == LineRead::not_utf8) line = lossy_utf8(line);
    if (const auto count = parse_capture_gap_line(line)) {
      capture_gap(buffer, *count);
    } else {
      capture_issue(buffer, map_capture_reader_message(line));
    }
  }
}

void capture_reader_output_loop(os::PipeReader& output, PoisonMutex<TrafficBuffer>& buffer) {
  LineReader reader(output);
  std::optional<double> time_base;
  std::string line;
  while (true) {
    const LineRead read = reader.next(line);
    if (read == LineRead::end) return;
    const auto record = read == LineRead::line ? parse_capture_record_line(line) : std::nullopt;
    if (!record) {
      capture_issue(buffer, capture_record_undecodable_text);
      // A pipe that failed to read is not expected to recover.
      if (read == LineRead::failed) return;
      continue;
    }
    if (!time_base) time_base = record->elapsed;
    const double since = record->elapsed - *time_base;
    const double elapsed_ms = since > 0 ? since : 0.0;
    (void)capture_record(buffer, record->sequence, elapsed_ms, record->direction, record->bytes, record->transferred,
                         record->status);
  }
}

void watch_capture_reader(os::ChildProcess& process, os::StopEvent& event, const StopFlag& stop,
                          PoisonMutex<TrafficBuffer>& buffer) {
  bool signalled = false;
  Clock::time_point deadline;
  while (true) {
    auto ended = process.exit_code();
    if (!ended) {
      capture_issue(buffer, with_system_text("Could not check the capture reader. ", ended.error()));
      break;
    }
    if (*ended) {
      if (**ended == 0 && !signalled && !stop.is_set()) capture_issue(buffer, capture_session_ended_text);
      if (**ended == 3) capture_issue(buffer, capture_incomplete_text);
      return;
    }
    if (stop.is_set()) {
      if (!signalled) {
        // A failed signal is caught by the deadline.
        (void)event.signal();
        signalled = true;
        deadline = Clock::now() + capture_reader_stop_timeout;
      } else if (Clock::now() >= deadline) {
        capture_issue(buffer, capture_reader_unresponsive_text);
        break;
      }
    }
    std::this_thread::sleep_for(capture_reader_watch_interval);
  }
  (void)process.terminate();
  (void)process.wait();
}

}  // namespace wren
