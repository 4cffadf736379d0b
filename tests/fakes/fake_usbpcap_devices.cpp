/*
 * Fakes the USBPcap control devices. FakeUsbpcapDevices lists DOS names and opens devices from its
 * map, and each capture open returns a FakeUsbpcapDevice that takes reads and logs controls
 * through a FakeCaptureScript shared with the test. A read must go start_read, then wait_read
 * until it is signalled, or cancel_read, then finish_read. The device keeps pending, signalled and
 * cancelled flags to check that order. Query opens carry no script and can only answer the hub
 * symlink request.
 */
#include "fakes/fake_usbpcap_devices.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace wren::testing {

void FakeCaptureScript::script_read(ScriptedRead read) {
  std::lock_guard lock(mutex_);
  reads_.push_back(std::move(read));
}

void FakeCaptureScript::fail_control(os::UsbpcapControl code, os::Error error) {
  std::lock_guard lock(mutex_);
  // The failure stays for every later call of that code; scripting the same code again replaces
  // it.
  control_failures_[code] = std::move(error);
}

void FakeCaptureScript::at_wait(int count, std::function<void()> action) {
  std::lock_guard lock(mutex_);
  // Keyed by the wait's number counted from 1 across all devices on this script; a second action
  // for the same number replaces the first.
  wait_actions_[count] = std::move(action);
}

void FakeCaptureScript::fail_wait(int count) {
  std::lock_guard lock(mutex_);
  failed_waits_.push_back(count);
}

std::vector<ControlCall> FakeCaptureScript::controls() const {
  std::lock_guard lock(mutex_);
  return controls_;
}

int FakeCaptureScript::waits() const {
  std::lock_guard lock(mutex_);
  return waits_;
}

std::size_t FakeCaptureScript::reads_left() const {
  std::lock_guard lock(mutex_);
  return reads_.size();
}

int FakeCaptureScript::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

int FakeCaptureScript::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

class FakeUsbpcapDevice final : public os::UsbpcapDevice {
 public:
  // `script` is null for a query open.
  FakeUsbpcapDevice(std::u16string hub_link, std::optional<os::Error> hub_link_failure,
                    std::shared_ptr<FakeCaptureScript> script, std::shared_ptr<int> open_now)
      : hub_link_(std::move(hub_link)),
        hub_link_failure_(std::move(hub_link_failure)),
        script_(std::move(script)),
        open_now_(std::move(open_now)) {
    // open_now_ counts devices alive right now, for both kinds of open. The destructor undoes it,
    // while closed_ counts only capture closes.
    ++*open_now_;
  }
  ~FakeUsbpcapDevice() override {
    --*open_now_;
    if (script_) {
      std::lock_guard lock(script_->mutex_);
      ++script_->closed_;
    }
  }

  os::Result<std::size_t> control(os::UsbpcapControl code, std::span<const std::uint8_t> input,
                                  std::span<std::uint8_t> output) override {
    // The hub symlink request is answered on both kinds of open and is not logged in controls.
    if (code == os::UsbpcapControl::get_hub_symlink) {
      if (hub_link_failure_) return std::unexpected(*hub_link_failure_);
      // The link and a terminating zero go out as UTF-16 low byte first, two bytes per unit: link
      // "ab" needs 6 bytes, and a smaller output gets ERANGE.
      const std::u16string link = hub_link_ + u'\0';
      if (link.size() * 2 > output.size()) return std::unexpected(os::error_from_errno(ERANGE));
      for (std::size_t i = 0; i < link.size(); ++i) {
        output[2 * i] = static_cast<std::uint8_t>(link[i]);
        output[2 * i + 1] = static_cast<std::uint8_t>(link[i] >> 8);
      }
      return link.size() * 2;
    }
    if (!script_) {
      ADD_FAILURE() << "a control code on a query open";
      return std::unexpected(os::error_from_errno(EBADF));
    }
    std::lock_guard lock(script_->mutex_);
    // Each other control is logged with its input before the failure check, so failing calls show
    // in controls() too; success writes no output bytes.
    script_->controls_.push_back(ControlCall{code, std::vector<std::uint8_t>(input.begin(), input.end())});
    if (const auto failure = script_->control_failures_.find(code); failure != script_->control_failures_.end()) {
      return std::unexpected(failure->second);
    }
    return 0;
  }

  os::Result<std::optional<std::size_t>> start_read(std::span<std::uint8_t> buffer) override {
    if (!script_) return std::unexpected(os::error_from_errno(EBADF));
    EXPECT_FALSE(pending_) << "a second read while one is pending";
    std::lock_guard lock(script_->mutex_);
    buffer_ = buffer;
    cancelled_ = false;
    signalled_ = false;
    // With nothing scripted the read stays idle and pending and never signals.
    if (script_->reads_.empty()) {
      current_.reset();  // idle
    } else {
      current_ = std::move(script_->reads_.front());
      script_->reads_.pop_front();
    }
    // start_fails and now both use up their entry; only the remaining kinds leave the read pending
    // for wait_read.
    if (current_ && current_->kind == ScriptedRead::Kind::start_fails) return std::unexpected(current_->error);
    if (current_ && current_->kind == ScriptedRead::Kind::now) return std::optional<std::size_t>(deliver());
    pending_ = true;
    return std::nullopt;
  }

  os::ReadWait wait_read(std::chrono::milliseconds timeout) override {
    // Every wait is expected to use a 50 ms timeout.
    EXPECT_EQ(timeout, std::chrono::milliseconds(50));
    std::function<void()> action;
    bool fail = false;
    {
      std::lock_guard lock(script_->mutex_);
      // The count is shared by every device of the script, so the Nth wait runs its action and
      // failure whichever device makes it.
      const int count = ++script_->waits_;
      if (auto found = script_->wait_actions_.find(count); found != script_->wait_actions_.end()) {
        action = std::move(found->second);
      }
      fail = std::find(script_->failed_waits_.begin(), script_->failed_waits_.end(), count) != script_->failed_waits_.end();
    }
    // The action runs outside the lock, so it may script reads or call the script's getters.
    if (action) action();
    if (fail) return os::ReadWait::failed;
    // A scripted read with waits W times out W times and then signals: waits 2 gives timed_out,
    // timed_out, signalled. A scripted failed wait does not count down.
    if (current_ && current_->waits-- <= 0) {
      signalled_ = true;
      return os::ReadWait::signalled;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return os::ReadWait::timed_out;
  }

  void cancel_read() override {
    EXPECT_TRUE(pending_) << "a cancel without a pending read";
    cancelled_ = true;
  }

  os::Result<std::size_t> finish_read() override {
    EXPECT_TRUE(pending_) << "a finish without a pending read";
    pending_ = false;
    if (signalled_) {
      // A finish_fails read learns its failure only here, after it has signalled.
      if (current_->kind == ScriptedRead::Kind::finish_fails) return std::unexpected(current_->error);
      return deliver();
    }
    EXPECT_TRUE(cancelled_) << "a read finished before it was signalled or cancelled";
    // The requeued read keeps its remaining wait count, so it needs fewer waits to signal next
    // time.
    if (current_) {
      // Cancelled before its bytes arrived: they come with the next read.
      std::lock_guard lock(script_->mutex_);
      script_->reads_.push_front(std::move(*current_));
    }
    return std::unexpected(os::error_from_errno(ECANCELED));
  }

 private:
  // The scripted bytes are expected to fit the buffer given to start_read; the count returned is
  // their length.
  std::size_t deliver() {
    const auto& bytes = current_->bytes;
    EXPECT_LE(bytes.size(), buffer_.size());
    std::copy(bytes.begin(), bytes.end(), buffer_.begin());
    return bytes.size();
  }

  std::u16string hub_link_;
  std::optional<os::Error> hub_link_failure_;
  std::shared_ptr<FakeCaptureScript> script_;
  std::shared_ptr<int> open_now_;
  std::optional<ScriptedRead> current_;
  std::span<std::uint8_t> buffer_;
  bool pending_ = false;
  bool cancelled_ = false;
  bool signalled_ = false;
};

// Builds a multi-string with each name followed by a zero, then one more zero. Names "A" and "BC"
// take 6 units, and a shorter buffer gets ERANGE. With no names it is a single zero.
os::Result<std::size_t> FakeUsbpcapDevices::list_dos_devices(std::span<char16_t> buffer) {
  if (list_failure) return std::unexpected(*list_failure);
  std::u16string list;
  for (const auto& name : names) list += name + u'\0';
  list += u'\0';
  if (list.size() > buffer.size()) return std::unexpected(os::error_from_errno(ERANGE));
  std::copy(list.begin(), list.end(), buffer.begin());
  return list.size();
}

os::Result<std::unique_ptr<os::UsbpcapDevice>> FakeUsbpcapDevices::open(std::u16string_view path,
                                                                        os::ControlDeviceAccess access) {
  constexpr std::u16string_view prefix = u"\\\\.\\";
  EXPECT_TRUE(path.starts_with(prefix));
  const auto found = devices.find(std::u16string(path.substr(prefix.size())));
  if (found == devices.end()) return std::unexpected(os::error_from_errno(ENOENT));
  FakeControlDevice& device = found->second;
  // A query open touches no script: it is not counted in opened and does not run on_capture_open.
  if (access == os::ControlDeviceAccess::query) {
    if (device.query_open_failure) return std::unexpected(*device.query_open_failure);
    return std::make_unique<FakeUsbpcapDevice>(device.hub_link, device.hub_link_failure, nullptr, open_now_);
  }
  if (device.capture_open_failure) return std::unexpected(*device.capture_open_failure);
  // The hook runs before this open is counted or its device is made, so it can change the script
  // first.
  if (device.on_capture_open) device.on_capture_open();
  {
    std::lock_guard lock(device.script->mutex_);
    ++device.script->opened_;
  }
  return std::make_unique<FakeUsbpcapDevice>(device.hub_link, device.hub_link_failure, device.script, open_now_);
}

}  // namespace wren::testing
