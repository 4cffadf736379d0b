/*
 * Checks, reads and writes session documents, and runs the open and save dialogs around them. A
 * read opens the file, takes at most one byte past the size limit, closes it, then parses and
 * validates. A write validates first, creates a uniquely named temporary file in the destination's
 * folder, streams the document into it, forces it to disk and renames it over the destination. Any
 * failure after the temporary file exists removes it, so the destination is only ever replaced by
 * a complete document.
 */
#include "session_file.hpp"

#include <cmath>
#include <filesystem>
#include <memory>
#include <utility>

#include "base/random_name.hpp"
#include "base/text.hpp"

namespace wren {

namespace {

constexpr std::size_t max_identity_bytes = 2048;
constexpr std::size_t max_started_at_bytes = 40;
constexpr std::size_t temp_suffix_length = 6;
constexpr int temp_name_attempts = 100;
constexpr std::string_view proposed_file_name = "session.wrenport";

constexpr std::string_view version_unsupported_text = "This session file version is unsupported.";
constexpr std::string_view invalid_metadata_text = "Invalid session metadata or record count.";
constexpr std::string_view invalid_traffic_text = "Invalid session traffic or payload limit exceeded.";
constexpr std::string_view not_regular_file_text = "The chosen path is not a regular file.";

// Source must be "control" or "monitor", the port a COM port name, identity 1 to 2048 bytes, start
// time 1 to 40 bytes, and at most 6000 records.
bool metadata_valid(const SessionFile& file) {
  return (file.source == "control" || file.source == "monitor") && is_com_port_name(file.port) &&
         !file.identity.empty() && file.identity.size() <= max_identity_bytes && !file.started_at.empty() &&
         file.started_at.size() <= max_started_at_bytes && file.records.size() <= session_max_records;
}

// Sequences must rise strictly; since previous starts at 0, a sequence of 0 or a repeated one
// fails. The running total is checked after each record: 512 payloads of 4096 bytes reach exactly
// 2097152 and pass, and a 513th fails.
bool records_valid(const std::vector<DocumentRecord>& records) {
  std::size_t total = 0;
  std::uint64_t previous = 0;
  for (const DocumentRecord& record : records) {
    const std::size_t size = record.bytes.size();
    if (record.sequence <= previous) return false;
    if (!std::isfinite(record.elapsed_ms) || record.elapsed_ms < 0.0) return false;
    if (record.direction != "TX" && record.direction != "RX") return false;
    if (size > session_max_record_bytes) return false;
    // A recorded transfer count may exceed the kept payload but never fall short of it; an absent
    // count is not checked.
    if (record.transferred && *record.transferred < size) return false;
    total += size;
    if (total > session_max_total_bytes) return false;
    previous = record.sequence;
  }
  return true;
}

// The cause of a failure as the user reads it: the system's text, or ours for a pipe or a device,
// whose system text would not say what is wrong.
std::string cause_text(const os::Error& error) {
  return error.kind == os::ErrorKind::special_file ? std::string(not_regular_file_text) : error.text;
}

// The folder a destination lies in; none for an empty path or a bare root. A bare file name lies
// in the current folder.
std::optional<std::string> destination_folder(std::string_view destination) {
  // Examples: "out/s.wrenport" gives "out", "s.wrenport" has an empty parent and gives ".", and
  // "/" equals its root path and gives nothing.
  const std::filesystem::path path(destination);
  if (path.empty() || path == path.root_path()) return std::nullopt;
  const std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

struct TempFile {
  std::string path;
  std::unique_ptr<os::File> file;
};

// Only a name collision leads to another draw, for up to 100 draws; any other failure stops at
// once. A failed random draw reports the folder, and running out of draws reports the last
// collision and its path.
Result<TempFile> create_temp_file(os::Files& files, os::Random& random, const std::string& folder) {
  const auto failure = [](const os::Error& error, std::string_view path) {
    return std::unexpected("Could not prepare the session file. " + error.text + " at path " + quoted_path(path));
  };
  std::string path;
  os::Error last;
  for (int attempt = 0; attempt < temp_name_attempts; ++attempt) {
    auto suffix = random_alphanumeric(random, temp_suffix_length);
    if (!suffix) return failure(suffix.error(), folder);
    // The temporary file sits in the destination's own folder, so the final rename never leaves
    // that folder.
    path = (std::filesystem::path(folder) / (".tmp" + *suffix)).string();
    auto file = files.create_new_file(path);
    if (file) return TempFile{std::move(path), std::move(*file)};
    if (file.error().kind != os::ErrorKind::already_exists) return failure(file.error(), path);
    last = file.error();
  }
  return failure(last, path);
}

// Writes the document's text into `file` piece by piece as it is produced.
os::Result<void> write_document(os::File& file, const SessionFile& document) {
  // One buffer is reused, so besides the document only one record's text is held at a time;
  // records after the first are preceded by a comma.
  std::string piece;
  serialize_session_file_head(piece, document);
  WREN_TRY(file.write_all(piece));
  bool first = true;
  for (const DocumentRecord& record : document.records) {
    piece.clear();
    if (!first) piece.push_back(',');
    first = false;
    serialize_session_record(piece, record);
    WREN_TRY(file.write_all(piece));
  }
  return file.write_all(session_file_tail);
}

}  // namespace

Result<void> validate_session(const SessionFile& file) {
  // Only version 1 is accepted, and it is checked before anything else.
  if (file.version != 1) return std::unexpected(std::string(version_unsupported_text));
  if (!metadata_valid(file)) return std::unexpected(std::string(invalid_metadata_text));
  if (!records_valid(file.records)) return std::unexpected(std::string(invalid_traffic_text));
  return {};
}

Result<SessionFile> read_session_file(os::Files& files, std::string_view path) {
  std::string bytes;
  {
    auto file = files.open_for_reading(path);
    if (!file) return std::unexpected("Could not open the session. " + cause_text(file.error()));
    // Asking for one byte more than the limit lets an oversized file show as longer than 16777216
    // bytes without reading it whole.
    auto read = (*file)->read_up_to(session_file_max_bytes + 1);
    if (!read) return std::unexpected("Could not read the session file. " + read.error().text);
    bytes = std::move(*read);
  }  // closed before anything is parsed
  if (bytes.size() > session_file_max_bytes) return std::unexpected(std::string("The session file exceeds 16 MiB."));
  auto document = deserialize_session_file(bytes);
  if (!document) return std::unexpected("Invalid Wrenport session file. " + document.error());
  if (auto valid = validate_session(*document); !valid) return std::unexpected(valid.error());
  return std::move(*document);
}

Result<void> write_session_file(os::Files& files, os::Random& random, std::string_view destination,
                                const SessionFile& file) {
  // Validation comes first, so an invalid document never creates a temporary file.
  WREN_TRY(validate_session(file));
  const auto folder = destination_folder(destination);
  if (!folder) return std::unexpected(std::string("Choose a destination folder."));
  WREN_TRY(auto temp, create_temp_file(files, random, *folder));

  // The removal's own result is ignored, so the caller sees the error that caused the discard.
  const auto discard = [&](std::string text) {
    (void)files.remove_file(temp.path);
    temp.file.reset();
    return std::unexpected(std::move(text));
  };
  if (auto written = write_document(*temp.file, file); !written) {
    return discard("Could not write the session. " + written.error().text + " at path " + quoted_path(temp.path));
  }
  if (auto synced = temp.file->sync(); !synced) {
    return discard("Could not finish writing the session. " + synced.error().text);
  }
  // The rename runs only after the sync succeeded, so the destination never holds a partly written
  // document.
  if (auto moved = files.rename_over(temp.path, destination); !moved) {
    return discard("Could not replace the session file. " + cause_text(moved.error()));
  }
  temp.file.reset();
  return {};
}

os::FileType session_file_type() { return os::FileType{"Wrenport session", "wrenport"}; }

Result<std::optional<SessionFile>> open_session_file_blocking(os::Desktop& desktop, os::Files& files,
                                                              os::WindowRef owner) {
  auto chosen = desktop.pick_open_file(owner, "Open session", session_file_type());
  if (!chosen) return std::unexpected("Could not show the file dialog. " + chosen.error().text);
  // A cancelled dialog answers an empty optional and reads nothing.
  if (!*chosen) return std::optional<SessionFile>();
  WREN_TRY(auto document, read_session_file(files, **chosen));
  return std::optional<SessionFile>(std::move(document));
}

Result<bool> save_session_file_blocking(os::Desktop& desktop, os::Files& files, os::Random& random, os::WindowRef owner,
                                        const SessionFile& file) {
  auto chosen = desktop.pick_save_file(owner, "Save session", session_file_type(), proposed_file_name);
  if (!chosen) return std::unexpected("Could not show the file dialog. " + chosen.error().text);
  // A cancelled dialog answers false before the document is validated or anything is created.
  if (!*chosen) return false;
  if (auto written = write_session_file(files, random, **chosen, file); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

}  // namespace wren
