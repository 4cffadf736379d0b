/*
 * Starts and runs a USBPcap capture of one USB CDC serial port. start_usbpcap_capture resolves the
 * target, finds the control device attached to its root hub, and sends the snapshot length, driver
 * buffer size and address filter, checking before each send that the target is present. It then
 * moves the target, device, buffer and stop flag into a reader thread. run_usbpcap_reader issues
 * reads that either complete at once or are waited on in slices, sends the stop code once the flag
 * is seen, and feeds every read into UsbpcapStreamParser. The parser checks the global header
 * once, joins records split across reads, pairs bulk OUT submissions with their completions by
 * IRP, and emits TX and RX records.
 */
#include "capture/usbpcap.hpp"

#include "capture/capture_sink.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/bytes.hpp"
#include "base/text.hpp"
#include "os/usbpcap_layout.hpp"

namespace wren {

namespace {

namespace layout = usbpcap_layout;

using layout::global_header_size;
using layout::packet_header_size;
using layout::record_header_size;

constexpr std::uint32_t smallest_packet = packet_header_size;
constexpr std::uint32_t largest_packet = 65536;
constexpr std::size_t hub_link_buffer_size = 2048;
constexpr std::size_t dos_device_buffer_units = 65536;

using Failure = std::unexpected<std::string>;

Failure failure(std::string_view text) { return Failure(std::string(text)); }

std::array<std::uint8_t, 4> u32_bytes(std::uint32_t value) {
  std::array<std::uint8_t, 4> bytes{};
  put_u32(bytes, 0, value);
  return bytes;
}

std::string status_issue(std::uint32_t status) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text = "USB transfer ended with status 0x";
  // Eight hex digits are produced from the top nibble down, always zero-padded, so status 0x1A
  // gives "0x0000001A.".
  for (int shift = 28; shift >= 0; shift -= 4) text += digits[(status >> shift) & 0xF];
  return text + ".";
}

bool valid_packet_size(std::uint32_t incl_len, std::uint32_t orig_len) {
  // incl_len must lie between the packet header size and 65536, and orig_len may only be equal or
  // larger.
  return incl_len >= smallest_packet && incl_len <= largest_packet && orig_len >= incl_len;
}

// "USBPcap" and one or more ASCII digits.
bool is_control_device_name(std::string_view name) {
  constexpr std::string_view prefix = "USBPcap";
  // At least one digit is required, so "USBPcap" alone fails, and so does "USBPcap1a".
  return name.size() > prefix.size() && name.starts_with(prefix) &&
         std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view without_prefix(std::string_view text, std::string_view prefix) {
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

// The names of a list of NUL-terminated texts, up to the empty one.
std::vector<std::string> split_name_list(std::span<const char16_t> list) {
  std::vector<std::string> names;
  // The loop stops at an empty entry, where a 0 unit stands in a name's place, or at the span's
  // end; a last name without its 0 unit runs to that end.
  while (!list.empty() && list[0] != u'\0') {
    const auto end = std::find(list.begin(), list.end(), u'\0');
    names.push_back(text_from_wide_buffer(list.first(static_cast<std::size_t>(end - list.begin()))));
    // The min keeps the step past a missing last terminator within the span.
    list = list.subspan(std::min(list.size(), static_cast<std::size_t>(end - list.begin()) + 1));
  }
  return names;
}

// Does the control device report the target's root hub as its own?
bool attached_to(os::UsbpcapDevice& device, const UsbTarget& target) {
  std::array<std::uint8_t, hub_link_buffer_size> link_bytes{};
  // Any failure of the hub link query counts as not attached.
  const auto returned = usbpcap_ioctl(device, os::UsbpcapControl::get_hub_symlink, {}, link_bytes);
  if (!returned) return false;
  const std::string link = wide_bytes_to_string(std::span(link_bytes).first(std::min(*returned, link_bytes.size())));
  const std::string_view hub = without_prefix(without_prefix(link, "\\??\\"), "\\\\?\\");
  return equal_ignoring_ascii_case(hub, without_prefix(target.root_hub_path, "\\\\?\\"));
}

// Step 3 of the start: the target's control device, opened for capture.
Result<std::unique_ptr<os::UsbpcapDevice>> open_control_device(os::UsbpcapDevices& capture,
                                                               const UsbTarget& target) {
  // The reported unit count is clamped to the buffer before the names are split.
  std::vector<char16_t> list(dos_device_buffer_units);
  const auto units = capture.list_dos_devices(list);
  if (!units) return std::unexpected("Could not find USBPcap devices. " + units.error().text);

  bool seen = false;
  for (const auto& name : split_name_list(std::span(list).first(std::min(*units, list.size())))) {
    // seen separates "no control device at all" from "none attached to this hub" in the final
    // failure.
    if (!is_control_device_name(name)) continue;
    seen = true;
    const std::u16string path = u"\\\\.\\" + utf16_from_utf8(name);
    // Each candidate is first opened for query only, and that handle is closed before the same
    // device is reopened for capture, so both are never open at once.
    auto query = capture.open(path, os::ControlDeviceAccess::query);
    if (!query || !attached_to(**query, target)) continue;
    query->reset();
    auto device = capture.open(path, os::ControlDeviceAccess::capture);
    // The first attached device decides the outcome, and a failed capture open returns an error
    // without trying further devices.
    if (device) return std::move(*device);
    if (device.error().kind == os::ErrorKind::access_denied) return failure(usbpcap_access_denied_text);
    return std::unexpected("Could not open USBPcap. Close any capture on this USB controller and retry. " + device.error().text);
  }
  return failure(seen ? usbpcap_not_attached_text : usbpcap_unavailable_text);
}

std::array<std::uint8_t, 17> address_filter(std::uint8_t address) {
  std::array<std::uint8_t, 17> filter{};
  // Bit address % 8 of byte address / 8 marks the one address in a 16-byte map of 0 to 127:
  // address 5 sets byte 0 to 0x20, and address 127 sets byte 15 to 0x80.
  filter[address / 8] = static_cast<std::uint8_t>(1u << (address % 8));
  return filter;  // filterAll stays 0
}

}  // namespace

os::Result<std::size_t> usbpcap_ioctl(os::UsbpcapDevice& device, os::UsbpcapControl code,
                                      std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
  return device.control(code, input, output);
}

Result<WorkerThread> start_usbpcap_capture(const UsbpcapPlatform& platform, std::string_view identity, SharedStopFlag stop,
                                           SharedTrafficBuffer buffer) {
  // Any failure after this point drops the target and the device, closing the hub and the control
  // device.
  WREN_TRY(auto target, resolve_usb_target(platform.devices, identity));
  WREN_TRY(auto device, open_control_device(platform.capture, target));

  const auto snapshot = u32_bytes(usbpcap_snapshot_length);
  const auto driver_buffer = u32_bytes(usbpcap_driver_buffer_size);
  const auto filter = address_filter(target.address);
  // The codes go out in this order, with the address filter, which starts filtering, last.
  const std::array<std::pair<os::UsbpcapControl, std::span<const std::uint8_t>>, 3> setup{{
      {os::UsbpcapControl::set_snaplen_size, snapshot},
      {os::UsbpcapControl::setup_buffer, driver_buffer},
      {os::UsbpcapControl::start_filtering, filter},
  }};
  for (const auto& [code, input] : setup) {
    // The presence check comes before each code, so a device swapped during setup stops the start
    // before capture begins.
    if (!usb_target_still_present(target)) return failure(usbpcap_target_changed_text);
    if (auto sent = usbpcap_ioctl(*device, code, input, {}); !sent) {
      return std::unexpected("USBPcap could not start capture. " + sent.error().text);
    }
  }

  UsbpcapReaderContext context{std::move(target), std::move(buffer), std::move(stop), std::move(device)};
  // The context moves into the thread's function, which hands it by value to
  // usbpcap_reader_thread.
  auto thread = WorkerThread::spawn(std::string(usbpcap_thread_name), [context = std::move(context)]() mutable {
    usbpcap_reader_thread(std::move(context));
  });
  if (!thread) return std::unexpected("Could not start the USBPcap reader. " + thread.error().text);
  return std::move(*thread);
}

Result<void> UsbpcapStreamParser::feed(std::span<const std::uint8_t> bytes) {
  // First complete a record left from earlier reads, taking only the bytes it lacks.
  while (!partial_.empty()) {
    const std::size_t missing = missing_from_partial();
    const std::size_t taken = std::min(missing, bytes.size());
    partial_.insert(partial_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    bytes = bytes.subspan(taken);
    // The bytes run out before the partial record is complete, so it is kept for the next feed.
    if (taken < missing) return {};
    WREN_TRY(const std::size_t used, parse(partial_));
    // missing_from_partial grows a record piece first to its header, and only once incl_len is
    // known to the whole record, so parsing a header alone consumes nothing and the loop asks
    // again.
    if (used < partial_.size()) continue;  // only a record header so far
    partial_.clear();
  }
  // Whole records are parsed in place from the new bytes, and whatever trails them, even part of
  // the global header, is copied into partial_.
  WREN_TRY(const std::size_t used, parse(bytes));
  partial_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(used), bytes.end());
  return {};
}

std::size_t UsbpcapStreamParser::missing_from_partial() const {
  // Before the global header, only its remaining bytes are asked for, so no record bytes join that
  // piece.
  if (!header_seen_) return global_header_size - std::min(global_header_size, partial_.size());
  if (partial_.size() < record_header_size) return record_header_size - partial_.size();
  const std::uint32_t incl_len = u32_at(partial_, layout::record_incl_len);
  if (!valid_packet_size(incl_len, u32_at(partial_, layout::record_orig_len))) return 0;  // parsing reports it
  // A record header with incl_len 100 and 20 stored bytes lacks record_header_size + 80 bytes.
  return record_header_size + incl_len - partial_.size();
}

Result<std::size_t> UsbpcapStreamParser::parse(std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  if (!header_seen_) {
    // Consuming nothing makes feed keep these bytes until the global header is whole.
    if (bytes.size() < global_header_size) return 0;
    if (u32_at(bytes, layout::global_magic) != layout::magic ||
        u16_at(bytes, layout::global_version_major) != layout::version_major ||
        u16_at(bytes, layout::global_version_minor) != layout::version_minor ||
        u32_at(bytes, layout::global_link_type) != layout::link_type) {
      return failure(usbpcap_unsupported_format_text);
    }
    header_seen_ = true;
    at = global_header_size;
  }
  // A bad size fails as soon as the record header arrives, rather than waiting for bytes that may
  // never form the record.
  while (bytes.size() - at >= record_header_size) {
    const std::uint32_t incl_len = u32_at(bytes, at + layout::record_incl_len);
    if (!valid_packet_size(incl_len, u32_at(bytes, at + layout::record_orig_len))) return failure(usbpcap_invalid_packet_size_text);
    const std::size_t record_size = record_header_size + incl_len;
    // At an incomplete last record, the loop stops and only the whole records are reported as
    // consumed.
    if (bytes.size() - at < record_size) break;
    WREN_TRY(parse_record(bytes.subspan(at, record_size)));
    at += record_size;
  }
  return at;
}

Result<void> UsbpcapStreamParser::parse_record(std::span<const std::uint8_t> record) {
  const std::uint32_t ts_sec = u32_at(record, layout::record_ts_sec);
  const std::uint32_t ts_usec = u32_at(record, layout::record_ts_usec);
  const std::uint32_t incl_len = u32_at(record, layout::record_incl_len);
  const std::uint32_t orig_len = u32_at(record, layout::record_orig_len);
  const auto packet = record.subspan(record_header_size);

  const std::uint8_t endpoint = packet[layout::packet_endpoint];
  // Records of other transfer types, device addresses or endpoints are skipped without further
  // checks.
  if (packet[layout::packet_transfer] != layout::bulk_transfer || u16_at(packet, layout::packet_device) != address_ ||
      (endpoint != bulk_out_ && endpoint != bulk_in_)) {
    return {};
  }
  const std::uint16_t header_len = u16_at(packet, layout::packet_header_length);
  const std::uint32_t data_length = u32_at(packet, layout::packet_data_length);
  // The header must fit in the captured bytes, header plus data must equal orig_len, and captured
  // data may not exceed data_length, with the sum widened to 64 bits. header_len 27, data_length
  // 10 and orig_len 37 pass for incl_len 27 to 37.
  if (header_len < packet_header_size || incl_len < header_len ||
      std::uint64_t{header_len} + data_length != orig_len || incl_len - header_len > data_length) {
    return failure(usbpcap_invalid_bulk_record_text);
  }
  // A truncated record is still used, and only a warning is posted.
  if (incl_len != orig_len) post(usbpcap_truncated_text);

  const auto payload = packet.subspan(header_len);
  const bool in = (endpoint & 0x80) != 0;
  const bool completion = (packet[layout::packet_info] & 1) != 0;
  const std::uint32_t status = u32_at(packet, layout::packet_status);
  const std::uint64_t irp = u64_at(packet, layout::packet_irp);

  // IN data comes only from completions: a nonzero status posts an issue, and an empty successful
  // read emits nothing.
  if (in) {
    if (!completion) return {};
    if (status != 0) {
      post(status_issue(status));
    } else if (!payload.empty()) {
      emit(Candidate::rx, payload, data_length, ts_sec, ts_usec);
    }
    return {};
  }
  // An OUT payload is taken from its submission, so a non-empty one is copied under its IRP until
  // its completion arrives.
  if (!completion) {
    if (payload.empty()) return {};
    // Past 256 outstanding writes, or for an IRP already pending, the capture fails instead of
    // overwriting.
    if (pending_.size() >= usbpcap_max_pending_writes || pending_.contains(irp)) return failure(usbpcap_pending_writes_text);
    pending_.emplace(irp, PendingWrite{std::vector<std::uint8_t>(payload.begin(), payload.end()), data_length});
    return {};
  }
  // A completion with no stored submission, such as one for an empty write, is ignored.
  auto write = pending_.extract(irp);
  if (write.empty()) return {};
  if (status != 0) {
    post(status_issue(status));  // the write's payload is dropped
  } else {
    emit(Candidate::tx, write.mapped().payload, write.mapped().data_length, ts_sec, ts_usec);
  }
  return {};
}

void UsbpcapStreamParser::emit(Candidate direction, std::span<const std::uint8_t> bytes, std::uint64_t transferred,
                               std::uint32_t ts_sec, std::uint32_t ts_usec) {
  // A record lost to an unusable lock takes no sequence number and moves no clock.
  const double ms = static_cast<double>(ts_usec) / 1000.0 + static_cast<double>(ts_sec) * 1000.0;
  const double base = time_base_.value_or(ms);
  const double d = ms - base;
  // Elapsed never goes back: records at base + 10.0, base + 12.5 and base + 11.0 ms give 10.0,
  // 12.5 and 12.5.
  const double elapsed = std::isnan(last_elapsed_) ? d : d > last_elapsed_ ? d : last_elapsed_;
  if (!capture_record(*buffer_, sequence_ + 1, elapsed, direction == Candidate::tx ? Direction::tx : Direction::rx, bytes,
                      transferred, std::uint32_t{0})) {
    return;
  }
  sequence_ += 1;
  time_base_ = base;
  last_elapsed_ = elapsed;
}

void UsbpcapStreamParser::post(std::string_view text) {
  capture_issue(*buffer_, text);
}

Result<void> run_usbpcap_reader(os::UsbpcapDevice& device, const UsbTarget& target, const SharedTrafficBuffer& buffer,
                                const StopFlag& stop) {
  // One buffer is reused for every read; the parser copies any partial record and any kept
  // payload, so the next read's overwrite loses nothing.
  std::vector<std::uint8_t> read_buffer(usbpcap_read_size);
  UsbpcapStreamParser parser(target.address, target.bulk_out, target.bulk_in, buffer);
  bool stopping = false;
  for (;;) {
    // The stop code is sent only on the first loop that sees the flag; reads then go on until one
    // waits a slice with no data.
    if (!stopping && stop.is_set()) {
      if (auto sent = usbpcap_ioctl(device, os::UsbpcapControl::stop_filtering, {}, {}); !sent) {
        return std::unexpected("Could not stop USBPcap. " + sent.error().text);
      }
      stopping = true;
    }
    if (!usb_target_still_present(target)) return failure(usbpcap_disconnected_text);

    auto started = device.start_read(read_buffer);
    if (!started) return std::unexpected("USBPcap read failed. " + started.error().text);
    std::size_t received = 0;
    // start_read either finishes at once with a byte count or leaves the read pending, and a
    // pending read is waited on in slices.
    if (*started) {
      received = **started;
    } else {
      bool own_cancel = false;
      for (;;) {
        const os::ReadWait wait = device.wait_read(usbpcap_wait_slice);
        if (wait == os::ReadWait::signalled) break;
        // Waiting goes on only while a slice times out with no stop asked and the device present.
        // own_cancel marks a cancel that followed a timeout, rather than any other wait result.
        if (wait == os::ReadWait::timed_out && !stopping && !stop.is_set() && usb_target_still_present(target)) continue;
        own_cancel = wait == os::ReadWait::timed_out;
        device.cancel_read();
        break;
      }
      auto finished = device.finish_read();
      // The loop's own cancel before stopping loops again, so the stop flag and presence are
      // rechecked. After stopping, the end is clean only if no partial record or pending write
      // remains.
      if (!finished && finished.error().kind == os::ErrorKind::cancelled && own_cancel) {
        if (!stopping) continue;
        if (parser.clean_end()) return {};
        return failure(usbpcap_incomplete_end_text);
      }
      if (!finished) return std::unexpected("USBPcap read failed. " + finished.error().text);
      received = *finished;
    }

    // A completed read of zero bytes is taken as the driver closing the stream.
    if (received == 0) return failure(usbpcap_stream_closed_text);
    // The bytes of a read that finished after the device left are never parsed.
    if (!usb_target_still_present(target)) return failure(usbpcap_disconnected_during_capture_text);
    WREN_TRY(parser.feed(std::span(read_buffer).first(received)));
  }
}

void usbpcap_reader_thread(UsbpcapReaderContext context) {
  // Only a failed run sends the stop code again, with its result ignored, because a clean end
  // already sent it in the loop.
  if (auto ended = run_usbpcap_reader(*context.device, context.target, context.buffer, *context.stop); !ended) {
    (void)usbpcap_ioctl(*context.device, os::UsbpcapControl::stop_filtering, {}, {});
    capture_issue(*context.buffer, ended.error());
  }
  // The control device and the target's hub are closed here, before the context's shares go out of
  // scope.
  context.device.reset();
  context.target.hub.reset();
}

}  // namespace wren
