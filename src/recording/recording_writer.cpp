#include "recording/recording_writer.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "base/json_writer.hpp"
#include "base/random_name.hpp"

namespace wren {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view folder_prefix = "Wrenport-";
constexpr std::size_t folder_suffix_length = 6;
constexpr int folder_name_attempts = 100;
constexpr std::uint64_t max_file_mib = 4096;
constexpr std::uint64_t max_total_mib = 1048576;
constexpr std::chrono::seconds flush_interval{1};
constexpr std::string_view disk_write_failed_text = "Recording stopped because the disk write failed. ";

template <class... Fns>
struct Overloaded : Fns... {
  using Fns::operator()...;
};
template <class... Fns>
Overloaded(Fns...) -> Overloaded<Fns...>;  // clang before 17 deduces no aggregate arguments

std::string join_path(std::string_view folder, std::string_view name) {
  return (std::filesystem::path(folder) / name).string();
}

std::uint64_t now_unix_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// One open part with its write buffer. Dropping it writes the buffer out (errors ignored) and
// closes the file without forcing it to disk.
class PartFile {
 public:
  explicit PartFile(std::unique_ptr<os::File> file) : file_(std::move(file)) {
    buffer_.reserve(part_write_buffer_size);
  }
  PartFile(PartFile&&) noexcept = default;
  PartFile& operator=(PartFile&&) = delete;
  ~PartFile() {
    if (!file_) return;
    try {
      (void)flush();
    } catch (...) {
      // Dropped while a failure unwinds the writer: what the buffer held is lost with it.
    }
  }

  // A line that does not fit into the buffer's free room first writes the buffer out; a line as
  // large as the buffer goes straight to the file.
  [[nodiscard]] os::Result<void> write_line(std::string_view line) {
    if (line.size() > part_write_buffer_size - buffer_.size()) {
      WREN_TRY(flush());
    }
    if (line.size() >= part_write_buffer_size) return write_through(line);
    buffer_.append(line);
    return {};
  }

  // Writes the buffer out to the file (no forced sync). What a failed write took is not retried.
  [[nodiscard]] os::Result<void> flush() {
    if (buffer_.empty()) return {};
    auto written = write_through(buffer_);
    buffer_.clear();
    return written;
  }

  // The bytes of the part that reached the file: whole lines only.
  [[nodiscard]] std::uint64_t on_disk() const { return on_disk_; }

  // Writes the buffer out, forces the file's data to disk and closes it.
  [[nodiscard]] os::Result<void> close() {
    auto closed = flush();
    if (closed) closed = file_->sync();
    file_.reset();
    return closed;
  }

 private:
  // Whole lines to the file. A write cut short (a full disk) may have ended mid-line: the file is
  // cut back to the lines before it, so that every part reads back line by line.
  [[nodiscard]] os::Result<void> write_through(std::string_view lines) {
    auto written = file_->write_all(lines);
    if (written) {
      on_disk_ += lines.size();
    } else {
      (void)file_->truncate(on_disk_);
    }
    return written;
  }

  std::unique_ptr<os::File> file_;
  std::string buffer_;
  std::uint64_t on_disk_ = 0;
};

// Owned by the writer thread.
struct WriterContext {
  os::Files& files;
  std::string folder;
  RecordingHeader header;
  std::optional<PartFile> part;
  std::uint64_t part_counter = 0;
  std::uint64_t file_limit = 0;
  std::uint64_t total_limit = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t part_bytes = 0;
  std::uint64_t closed_parts_on_disk = 0;

  // What all parts hold on disk; below `total_bytes` by what a failed write lost.
  [[nodiscard]] std::uint64_t bytes_on_disk() const { return closed_parts_on_disk + (part ? part->on_disk() : 0); }
};

os::Result<void> close_part(WriterContext& context) {
  if (!context.part) return {};
  auto closed = context.part->close();
  context.closed_parts_on_disk += context.part->on_disk();
  context.part.reset();
  return closed;
}

// Starts part `counter + 1` for a line of `line_size` bytes. Returns "limit reached" when the
// header and the line would pass the total limit.
std::expected<bool, os::Error> start_part(WriterContext& context, std::string& header_line, std::uint64_t line_size) {
  const std::uint64_t number = context.part_counter + 1;
  context.header.part = number;
  header_line.clear();
  serialize_recording_header(header_line, context.header);
  header_line.push_back('\n');
  const std::uint64_t header_size = header_line.size();

  if (context.total_bytes + line_size + header_size > context.total_limit) {
    if (auto closed = close_part(context); !closed) return std::unexpected(closed.error());
    return true;
  }
  if (header_size + line_size > context.file_limit) {
    return std::unexpected(os::error_with_text(std::string(record_too_large_text)));
  }
  if (auto closed = close_part(context); !closed) return std::unexpected(closed.error());
  WREN_TRY(auto file, context.files.create_new_file(join_path(context.folder, part_file_name(number))));
  context.part_counter = number;
  context.part.emplace(std::move(file));
  if (auto written = context.part->write_line(header_line); !written) return std::unexpected(written.error());
  context.part_bytes = header_size;
  context.total_bytes += header_size;
  return false;
}

// Writes events until the queue closes (false), a limit is reached (true) or an I/O error.
std::expected<bool, os::Error> write_recording_parts(WriterContext& context, Receiver<RecordingEvent>& receiver,
                                                     PoisonMutex<RecordingStatus>& status) {
  auto last_flush = Clock::now();
  std::string line;
  std::string header_line;
  for (;;) {
    auto event = receiver.recv_until(last_flush + flush_interval);
    if (!event && event.error() == RecvError::closed) {
      if (auto closed = close_part(context); !closed) return std::unexpected(closed.error());
      return false;
    }
    if (event) {
      line.clear();
      serialize_recording_event(line, *event);
      line.push_back('\n');
      const std::uint64_t line_size = line.size();

      if (context.total_bytes + line_size > context.total_limit) {
        if (auto closed = close_part(context); !closed) return std::unexpected(closed.error());
        return true;
      }
      if (!context.part || context.part_bytes + line_size > context.file_limit) {
        WREN_TRY(auto started, start_part(context, header_line, line_size));
        if (started) return true;
      }
      if (auto written = context.part->write_line(line); !written) return std::unexpected(written.error());
      context.part_bytes += line_size;
      context.total_bytes += line_size;

      (void)status.with_locked([&](RecordingStatus& current) {
        current.files = context.part_counter;
        current.bytes = context.total_bytes;
      });
    }
    if (Clock::now() - last_flush >= flush_interval) {
      if (context.part) {
        if (auto flushed = context.part->flush(); !flushed) return std::unexpected(flushed.error());
      }
      last_flush = Clock::now();
    }
  }
}

// What the writer thread is started with.
struct WriterJob {
  WriterContext context;
  Receiver<RecordingEvent> receiver;
  SharedRecordingStatus status;
};

void recording_thread(WriterJob job) {
  const auto outcome = write_recording_parts(job.context, job.receiver, *job.status);
  // A part that an error left open is written out now, so that the final count is what the disk
  // holds; the part is closed (without the sync) when the job is left.
  if (job.context.part) (void)job.context.part->flush();
  (void)job.status->with_locked([&](RecordingStatus& status) {
    if (job.context.part_counter == 0) (void)job.context.files.remove_empty_folder(job.context.folder);
    status.bytes = job.context.bytes_on_disk();
    if (!outcome) {
      status.state = RecordingState::failed;
      status.error = std::string(disk_write_failed_text) + outcome.error().text;
    } else {
      status.state = *outcome ? RecordingState::limit_reached : RecordingState::complete;
    }
  });
  // Leaving drops the queue's receiving end and closes a part an error left open.
}

os::Result<std::string> create_recording_folder(os::Files& files, os::Random& random, const std::string& parent) {
  os::Error last;
  for (int attempt = 0; attempt < folder_name_attempts; ++attempt) {
    WREN_TRY(auto suffix, random_alphanumeric(random, folder_suffix_length));
    std::string folder = join_path(parent, std::string(folder_prefix) + suffix);
    auto created = files.create_folder(folder);
    if (created) return folder;
    if (created.error().kind != os::ErrorKind::already_exists) return std::unexpected(created.error());
    last = created.error();
  }
  return std::unexpected(last);
}

}  // namespace

std::string part_file_name(std::uint64_t number) {
  std::string digits = std::to_string(number);
  if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
  return "part-" + digits + ".jsonl";
}

void serialize_recording_header(std::string& out, const RecordingHeader& header) {
  out += "{\"type\":\"header\",\"version\":";
  json::write_u64(out, header.version);
  out += ",\"port\":";
  json::write_string(out, header.port);
  out += ",\"identity\":";
  json::write_string(out, header.identity);
  out += ",\"source\":";
  json::write_string(out, header.source);
  out += ",\"startedUnixMs\":";
  json::write_u64(out, header.started_unix_ms);
  out += ",\"part\":";
  json::write_u64(out, header.part);
  out += '}';
}

void serialize_recording_event(std::string& out, const RecordingEvent& event) {
  std::visit(Overloaded{
                 [&](const Record& record) {
                   out += "{\"type\":\"traffic\",";
                   serialize_record_members(out, record);
                   out += '}';
                 },
                 [&](const CaptureGapEvent& gap) {
                   out += "{\"type\":\"captureGap\",\"dropped\":";
                   json::write_u64(out, gap.dropped);
                   out += '}';
                 },
                 [&](const CaptureIssueEvent& issue) {
                   out += "{\"type\":\"captureIssue\",\"message\":";
                   json::write_string(out, issue.message);
                   out += '}';
                 },
             },
             event);
}

Result<Recorder> start_recording(os::Files& files, os::Random& random, const RecordingOptions& options,
                                 const Device& device, std::string_view source) {
  if (options.file_mib < 1 || options.file_mib > max_file_mib || options.total_mib < options.file_mib ||
      options.total_mib > max_total_mib) {
    return std::unexpected(std::string(recording_limits_text));
  }
  auto parent = files.canonical_path(options.directory);
  if (!parent) return std::unexpected("Could not access the recording folder. " + parent.error().text);
  auto folder = create_recording_folder(files, random, *parent);
  if (!folder) return std::unexpected("Could not create a recording folder. " + folder.error().text);

  auto status = std::make_shared<PoisonMutex<RecordingStatus>>(
      RecordingStatus{*folder, RecordingState::recording, 0, 0, std::nullopt});
  RecordingHeader header{1, device.name, device.identity, std::string(source), now_unix_ms(), 0};
  auto [sender, receiver] = make_channel<RecordingEvent>(recording_queue_capacity);

  WriterJob job{WriterContext{files, *folder, std::move(header), std::nullopt, 0, options.file_mib << 20,
                              options.total_mib << 20, 0, 0},
                std::move(receiver), status};
  auto writer = WorkerThread::spawn("wren-recording",
                                    [job = std::move(job)]() mutable { recording_thread(std::move(job)); });
  if (!writer) {
    (void)files.remove_empty_folder(*folder);
    return std::unexpected("Could not start the recording writer. " + writer.error().text);
  }
  return Recorder(std::move(sender), std::move(status), std::move(*writer), std::move(*folder));
}

}  // namespace wren
