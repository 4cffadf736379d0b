// The companion's capture mode as the real `tapline` process, against a capture pipe server of the
// test's own and, for the capture itself, a sysfs fixture with a FIFO of recorded usbmon events in
// place of the bus's usbmon node.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/text.hpp"
#include "fakes/fake_sysfs_tree.hpp"
#include "fakes/fake_usb_sysfs.hpp"
#include "lib/capture_protocol.hpp"
#include "lib/records.hpp"
#include "recording/traffic_buffer.hpp"
#include "os/capture_pipe.hpp"
#include "os/programs.hpp"
#include "support/capture_streams.hpp"
#include "support/private_temporary_folders.hpp"
#include "support/test_support.hpp"
#include "capture/usb_target.hpp"

namespace wren {
namespace {

namespace fs = std::filesystem;
using testing::FakeSysfsTree;
using testing::FakeUsbSysfs;
using testing::StreamBytes;
using testing::UsbmonEvent;

// A 32-character lowercase hex token, the form the argument checks accept. The argument cases
// shorten, lengthen, alter and upper-case it.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
// The fixture device's identity; the companion receives it hex-encoded as its third argument.
const std::string kIdentity = "USB\\VID_2341&PID_0043\\7533";

// Identities travel as lowercase hex of their bytes. The argument cases then test odd lengths, bad
// UTF-8 and zero bytes in this form.
std::string hex_of(std::string_view text) {
  return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A submission of an OUT transfer carries its data, with the length set to the data size and
// status -115. Its completion carries no data and a length of 3, to match the three bytes the test
// sends.
UsbmonEvent bulk_out(std::uint64_t id, char type, std::int32_t usec, StreamBytes data = {}) {
  const auto length = static_cast<std::uint32_t>(type == 'S' ? data.size() : 3);
  return UsbmonEvent{.id = id, .type = type, .endpoint = 0x04, .devnum = 5, .ts_sec = 1000, .ts_usec = usec,
                     .status = type == 'S' ? -115 : 0, .length = length, .data = std::move(data)};
}

// An IN submission asks for 512 bytes and carries no data. The completion carries the received
// bytes as its length, plus any status the caller gives.
UsbmonEvent bulk_in(std::uint64_t id, char type, std::int32_t usec, StreamBytes data = {}, std::int32_t status = 0) {
  const auto length = static_cast<std::uint32_t>(type == 'S' ? 512 : data.size());
  return UsbmonEvent{.id = id, .type = type, .endpoint = 0x83, .devnum = 5, .ts_sec = 1000, .ts_usec = usec,
                     .status = type == 'S' ? -115 : status, .length = length, .data = std::move(data)};
}

class TaplineCapture : public ::testing::Test {
 protected:
  // The environment points the companion at the fixture's sysfs and dev roots and at a runtime
  // folder inside the scratch folder, where its pipe sockets are looked up.
  TaplineCapture() {
    usb_.add_root_hub(1);
    usb_.add_device(FakeUsbSysfs::cdc_acm("1-2", 5, false));  // bulk OUT 0x04, bulk IN 0x83
    usb_.add_acm_tty("1-2", 0, "ttyACM0");
    const auto roots = tree_.roots();
    ::setenv("WRENPORT_RUNTIME_DIR", (scratch_.path() / "run").c_str(), 1);
    ::setenv("WRENPORT_SYSFS_ROOT", roots.sysfs.c_str(), 1);
    ::setenv("WRENPORT_DEV_ROOT", roots.dev.c_str(), 1);
  }
  // The variables are unset so the next test, or the shared-/tmp fixture, does not inherit them.
  // The FIFO writer is closed if open_usbmon ran.
  ~TaplineCapture() override {
    for (const char* name : {"WRENPORT_RUNTIME_DIR", "WRENPORT_SYSFS_ROOT", "WRENPORT_DEV_ROOT"}) ::unsetenv(name);
    if (writer_ >= 0) ::close(writer_);
  }

  [[nodiscard]] std::string own_id() const { return std::to_string(::getpid()); }

  std::unique_ptr<os::CapturePipeServer> listen() {
    // The server name is the fixed prefix followed by the token; the companion reaches it from the
    // token and process id it is given.
    auto server = pipes_->create_server(std::string(capture_pipe_name_prefix) + std::string(kToken));
    EXPECT_TRUE(server) << server.error().text;
    return server ? std::move(*server) : nullptr;
  }

  std::unique_ptr<os::Process> start(const std::vector<std::string>& args) {
    auto process = programs_->start(WREN_BINARY_DIR "/tools/tapline", WREN_BINARY_DIR, args);
    EXPECT_TRUE(process) << process.error().text;
    return process ? std::move(*process) : nullptr;
  }

  // Waits up to ten seconds; the result is empty if no exit code comes back in that time.
  static std::optional<std::uint32_t> exit_code(os::Process& process) {
    auto code = process.wait_for(std::chrono::seconds(10));
    return code ? *code : std::nullopt;
  }

  // The client that has connected by now, if any.
  static std::unique_ptr<os::CapturePipeConnection> client(os::CapturePipeServer& server) {
    // Returns only a client already pending: an error or no pending client both give null.
    auto accepted = server.accept_client();
    return accepted && *accepted ? std::move(**accepted) : nullptr;
  }

  // Polls for about five seconds, in 1000 steps of 5 ms.
  static std::unique_ptr<os::CapturePipeConnection> await_client(os::CapturePipeServer& server) {
    for (int i = 0; i < 1000; ++i) {
      if (auto connection = client(server)) return connection;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return nullptr;
  }

  // The next line from the companion without its line feed, or nothing once it has closed.
  std::optional<std::string> next_line(os::CapturePipeConnection& connection) {
    // pending_ keeps bytes past the first line feed across calls, since one read can carry several
    // frames. Polling lasts about ten seconds in total.
    for (int i = 0; i < 2000; ++i) {
      if (const auto end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      // A failure to query the waiting bytes means the companion's end has closed, which counts as
      // no further lines.
      auto waiting = connection.bytes_waiting();
      if (!waiting) return std::nullopt;
      if (*waiting == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      std::vector<std::uint8_t> block(*waiting);
      auto read = connection.read(block);
      if (!read || *read == 0) return std::nullopt;
      pending_.append(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(*read));
    }
    return std::nullopt;
  }

  static void send(os::CapturePipeConnection& connection, std::string_view bytes) {
    ASSERT_TRUE(connection.write_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  }

  // A FIFO in place of bus 1's usbmon node, with the test as its writer.
  void open_usbmon() {
    const fs::path node = tree_.dev() / "usbmon1";
    ASSERT_EQ(::mkfifo(node.c_str(), 0600), 0);
    // Opening the FIFO read-write does not block waiting for a reader on Linux. It also keeps a
    // writer open, so the companion never sees end-of-file between feeds.
    writer_ = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer_, 0);
  }

  struct Capture {
    std::unique_ptr<os::CapturePipeServer> server;
    std::unique_ptr<os::Process> process;
    std::unique_ptr<os::CapturePipeConnection> connection;
  };
  // The companion capturing the fixture device, past its `Ready`.
  Capture start_capture() {
    // The FIFO must exist before the companion starts, because it opens bus 1's usbmon node as
    // part of starting the capture.
    open_usbmon();
    Capture capture{listen(), start({std::string(kToken), own_id(), hex_of(kIdentity)}), nullptr};
    if (capture.server) capture.connection = await_client(*capture.server);
    if (capture.connection) {
      EXPECT_EQ(next_line(*capture.connection), R"("Ready")");
    }
    return capture;
  }

  void feed(const std::vector<UsbmonEvent>& events) {
    // The whole batch is written in one call, and the assertion requires that nothing was left
    // unwritten.
    const StreamBytes bytes = testing::usbmon_bytes(events);
    ASSERT_EQ(::write(writer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  testing::TempDir scratch_;
  FakeSysfsTree tree_{fs::canonical(scratch_.path())};
  FakeUsbSysfs usb_{tree_};
  std::unique_ptr<os::CapturePipes> pipes_ = os::make_system_capture_pipes();
  std::unique_ptr<os::Programs> programs_ = os::make_system_programs();
  std::string pending_;
  int writer_ = -1;
};

struct ArgumentCase {
  const char* what;
  std::vector<std::string> args;
  // The one line the server gets, or nothing: exit code 1 then, and no frame.
  std::optional<std::string> line;
};

TEST_F(TaplineCapture, TheArgumentsAreCheckedInOrderBeforeThePipeIsOpened) {
  const std::string token(kToken);
  const std::string own = own_id();
  const std::string unusable = R"({"Failed":")" + std::string(usb_target_unusable_text) + R"("})";
  // Exit code 0 goes with exactly one frame. The cases show a leading plus and an upper-case token
  // are accepted, while a minus sign, an empty id, a lone plus, values past 32 bits, wrong token
  // lengths and non-hex characters are not. Identities that pass the checks but name no usable
  // target get the single Failed frame with usb_target_unusable_text.
  const ArgumentCase cases[] = {
      {"no arguments", {}, std::nullopt},
      {"two arguments", {token, own}, std::nullopt},
      {"four arguments", {token, own, "", ""}, std::nullopt},
      {"a leading plus", {token, "+" + own, ""}, unusable},
      {"a minus sign, even with a bad token", {"bad", "-4242", ""}, std::nullopt},
      {"an empty process id", {token, "", ""}, std::nullopt},
      {"a lone plus", {token, "+", ""}, std::nullopt},
      {"beyond 32 bits", {token, "4294967296", ""}, std::nullopt},
      {"a 31-character token", {token.substr(0, 31), own, ""}, std::nullopt},
      {"a 33-character token", {token + "0", own, ""}, std::nullopt},
      {"a token with g", {"g" + token.substr(1), own, ""}, std::nullopt},
      {"an upper-case token", {upper(token), own, ""}, unusable},
      {"a 1025-character identity", {token, own, std::string(1025, 'a')}, std::nullopt},
      {"an odd-length identity", {token, own, "414"}, std::nullopt},
      {"invalid UTF-8", {token, own, "c328"}, std::nullopt},
      {"a 00 byte", {token, own, "4100"}, std::nullopt},
      {"an identity that reaches the capture start", {token, own, "41"}, unusable},
      {"an empty identity", {token, own, ""}, unusable},
  };
  for (const auto& c : cases) {
    auto server = listen();
    auto process = start(c.args);
    ASSERT_TRUE(server && process) << c.what;
    // Rejected arguments must end the companion with code 1 before it connects, so no client may
    // be pending afterwards.
    EXPECT_EQ(exit_code(*process), c.line ? 0u : 1u) << c.what;
    auto connection = client(*server);
    if (!c.line) {
      EXPECT_EQ(connection, nullptr) << c.what << ": the pipe was opened";
      continue;
    }
    ASSERT_NE(connection, nullptr) << c.what;
    // Clears bytes left over from an earlier case's connection before reading this one.
    pending_.clear();
    EXPECT_EQ(next_line(*connection), c.line) << c.what;
    EXPECT_EQ(next_line(*connection), std::nullopt) << c.what << ": more than one frame";
  }
}

TEST_F(TaplineCapture, AServerThatIsNotTheGivenProcessGetsNoFrame) {
  auto server = listen();
  // Process 1 is not this test, whose server the companion reaches through a link named as
  // process 1's socket.
  const fs::path folder = scratch_.path() / "run";
  const std::string socket = "-wrenport-usbpcap-" + std::string(kToken);
  // The runtime folder holds sockets named by process id, a dash and the token. The link gives
  // process 1's name to this test's own socket.
  fs::create_symlink(folder / (own_id() + socket), folder / ("1" + socket));
  auto process = start({std::string(kToken), "1", ""});
  ASSERT_TRUE(server && process);
  EXPECT_EQ(exit_code(*process), 1u);
  auto connection = client(*server);
  // The companion connects and then checks who serves the socket; it finds the peer is not process
  // 1, sends nothing and exits with code 1.
  ASSERT_NE(connection, nullptr) << "the companion connected before it checked the server";
  EXPECT_EQ(next_line(*connection), std::nullopt);
  EXPECT_EQ(pending_, "");
}

TEST_F(TaplineCapture, AsRootALinkInTheServersUsersFolderReachesNothingThatUserCannotReach) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the companion for another user";
  constexpr uid_t user = 64103;
  // A process of the user stands for the user's program; the user's pipe folder holds a link,
  // under that program's pipe name, to root's listener in a folder only root may enter.
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // The child drops every group and id to the user and then waits, standing in for that user's
    // program until it is killed.
    if (::setgroups(0, nullptr) == 0 && ::setresgid(user, user, user) == 0 && ::setresuid(user, user, user) == 0) {
      ::pause();
    }
    ::_exit(1);
  }
  // The scratch folder is opened for traversal so the user can reach the run folder, while secret
  // stays 0700 and root-only.
  fs::permissions(scratch_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  const fs::path folder = scratch_.path() / "run";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chown(folder.c_str(), user, user), 0);
  const fs::path secret = scratch_.path() / "secret";
  ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
  const fs::path listener_path = secret / "listener";
  // The listener lives where only root may enter; a connection by the companion would show up as a
  // pending accept.
  const int listener = testing::open_listener(listener_path);
  ASSERT_GE(listener, 0);
  // The user's process has become the user once its /proc entry is theirs.
  struct stat proc {};
  // The child's /proc entry changes owner once setresuid has taken effect. The wait lasts up to
  // about five seconds.
  for (int i = 0; i < 1000 && (::stat(("/proc/" + std::to_string(program)).c_str(), &proc) != 0 || proc.st_uid != user);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(proc.st_uid, user);
  fs::create_symlink(listener_path, folder / (std::to_string(program) + "-wrenport-usbpcap-" + std::string(kToken)));

  auto process = start({std::string(kToken), std::to_string(program), hex_of(kIdentity)});
  ASSERT_TRUE(process);
  EXPECT_EQ(exit_code(*process), 1u);
  // accept4 failing with EAGAIN means nothing was queued on the listener, so the companion did not
  // reach it through the link.
  EXPECT_LT(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), 0) << "the companion reached root's listener";
  EXPECT_EQ(errno, EAGAIN);
  ::close(listener);
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
}

TEST_F(TaplineCapture, ReadyThenRecordsInOrderAndAfterTheStopByteTheLastRecordsThenEnd) {
  auto [server, process, connection] = start_capture();
  ASSERT_TRUE(server && process && connection);

  // Read 0x1F was queued before the capture started: its completion comes without a submission.
  feed({bulk_in(0x20, 'S', 100), bulk_in(0x1F, 'C', 200, {'h', 'i'}), bulk_out(0x30, 'S', 300, {'A', 'T', '\r'}),
        bulk_out(0x30, 'C', 1200), bulk_in(0x20, 'C', 5200, {'O', 'K', '\r', '\n'})});
  // Records follow completion order, and elapsed is milliseconds since the first completion: 200
  // µs gives 0.0, 1200 gives 1.0, 5200 gives 5.0 and 8200 gives 8.0. The OUT record takes its
  // bytes from the submission and its transferred count from the completion.
  EXPECT_EQ(next_line(*connection),
            R"({"Record":{"sequence":1,"elapsed":0.0,"tx":false,"bytes":[104,105],"transferred":2,"status":0}})");
  EXPECT_EQ(next_line(*connection),
            R"({"Record":{"sequence":2,"elapsed":1.0,"tx":true,"bytes":[65,84,13],"transferred":3,"status":0}})");
  EXPECT_EQ(next_line(*connection),
            R"({"Record":{"sequence":3,"elapsed":5.0,"tx":false,"bytes":[79,75,13,10],"transferred":4,"status":0}})");

  feed({bulk_in(0x21, 'S', 5300), bulk_in(0x21, 'C', 8200, {'>'})});
  // S is the stop byte. Record 4, already fed, still comes out before End.
  send(*connection, "S");
  EXPECT_EQ(next_line(*connection),
            R"({"Record":{"sequence":4,"elapsed":8.0,"tx":false,"bytes":[62],"transferred":1,"status":0}})");
  EXPECT_EQ(next_line(*connection), R"("End")");
  EXPECT_EQ(exit_code(*process), 0u);
}

TEST_F(TaplineCapture, AnIssueIsSentOnceAndALowerCaseStopIsAFailure) {
  auto [server, process, connection] = start_capture();
  ASSERT_TRUE(server && process && connection);
  // Failed reads: their issue stays in the buffer and every drain sees it again.
  feed({bulk_in(0x20, 'S', 100), bulk_in(0x20, 'C', 200, {}, -71)});
  // Status -71 on a failed read produces an Issue frame describing the transfer status.
  auto issue = next_line(*connection);
  ASSERT_TRUE(issue);
  EXPECT_TRUE(issue->starts_with(R"({"Issue":"USB transfer ended with status 0x)")) << *issue;
  // The pauses let the companion drain between feeds, so a repeat of the same status would show up
  // as a second frame if it were sent twice.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  feed({bulk_in(0x21, 'S', 300), bulk_in(0x21, 'C', 400, {}, -71)});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  feed({bulk_in(0x22, 'S', 500), bulk_in(0x22, 'C', 600, {}, -32)});
  auto changed = next_line(*connection);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->starts_with(R"({"Issue":"USB transfer ended with status 0x)")) << *changed;
  // A different status (-32) changes the text, so a new Issue is sent; the repeated -71 sent
  // nothing new.
  EXPECT_NE(*changed, *issue) << "the same text was sent again";
  // Only upper-case S stops the capture. Lower case is an invalid command: one Failed frame, the
  // pipe closes, and the exit code is still 0.
  send(*connection, "s");
  EXPECT_EQ(next_line(*connection), R"({"Failed":"The USBPcap helper stopped. Invalid USBPcap helper command."})");
  EXPECT_EQ(next_line(*connection), std::nullopt);
  EXPECT_EQ(exit_code(*process), 0u);
}

TEST_F(TaplineCapture, ACompanionThatEndsWithTheStopByteUnreadLeavesAClosedEndNotAnError) {
  auto [server, process, connection] = start_capture();
  ASSERT_TRUE(server && process && connection);
  // The companion takes one byte at a time: the wrong one ends it with the stop byte still unread.
  send(*connection, "sS");
  // 's' ends the companion at once, with S still unread in the pipe.
  EXPECT_EQ(next_line(*connection), R"({"Failed":"The USBPcap helper stopped. Invalid USBPcap helper command."})");
  EXPECT_EQ(exit_code(*process), 0u);
  // The companion's end is gone, so querying waiting bytes fails with the broken pipe error text.
  auto closed = connection->bytes_waiting();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text, "Broken pipe (os error 32)");
}

TEST_F(TaplineCapture, AServerClosingWithoutTheStopByteEndsWithExitCodeOne) {
  auto [server, process, connection] = start_capture();
  ASSERT_TRUE(server && process && connection);
  // Dropping the connection and server without the stop byte makes the companion exit with code 1
  // rather than 0.
  connection.reset();
  server.reset();
  EXPECT_EQ(exit_code(*process), 1u);
}

// A server that stops reading: the companion's writes stall while the capture goes on, its ring of
// 1024 records overflows, and once the server reads again a `Gap` with the new loss total comes
// before the records that follow the lost ones. Two such rounds give two totals.
TEST_F(TaplineCapture, RecordsTheRingDiscardsWhileThePipeStallsArriveAsNewGapTotals) {
  auto [server, process, connection] = start_capture();
  ASSERT_TRUE(server && process && connection);
  // 8000 transfers per round, far past the 1024-record ring, fed in 16 chunks of 500 submit and
  // complete pairs with 20 ms pauses. Ids stay unique across rounds, and each record's single data
  // byte is fed's low byte.
  constexpr int round_transfers = 8000;
  int fed = 0;
  auto feed_while_not_reading = [&] {
    for (int chunk = 0; chunk < round_transfers / 500; ++chunk) {
      std::vector<UsbmonEvent> events;
      for (int i = 0; i < 500; ++i, ++fed) {
        const auto id = static_cast<std::uint64_t>(0x1000 + fed);
        events.push_back(bulk_in(id, 'S', 10 * fed));
        events.push_back(bulk_in(id, 'C', 10 * fed + 5, {static_cast<std::uint8_t>(fed)}));
      }
      feed(events);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // FIONREAD on the FIFO reports bytes not yet read; reaching zero means the companion took
    // every event while the server was not reading.
    int unread = 1;
    for (int i = 0; i < 1000 && unread > 0; ++i) {
      ASSERT_EQ(::ioctl(writer_, FIONREAD, &unread), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(unread, 0) << "the capture did not take everything fed";
  };

  std::uint64_t received = 0;
  std::uint64_t gap = 0;
  std::vector<std::uint64_t> gaps;
  // Reads frames until every record fed so far arrived or was counted lost, or up to End.
  auto read_frames = [&](bool until_end) {
    // Each round is complete once received plus the latest loss total equals the records fed.
    // Until then, frames keep being read.
    while (until_end || received + gap < static_cast<std::uint64_t>(fed)) {
      auto line = next_line(*connection);
      ASSERT_TRUE(line) << "the companion ended without End";
      auto frame = deserialize_frame(*line);
      ASSERT_TRUE(frame) << *line;
      if (std::holds_alternative<FrameEnd>(*frame)) {
        ASSERT_TRUE(until_end) << "End before the stop byte";
        return;
      }
      if (const auto* lost = std::get_if<FrameGap>(&*frame)) {
        // Gap carries a running total, so each new one must be larger than the last.
        ASSERT_GT(lost->count, gap) << "a loss total sent again or lower";
        gap = lost->count;
        gaps.push_back(gap);
        continue;
      }
      const auto* record = std::get_if<FrameRecord>(&*frame);
      ASSERT_NE(record, nullptr) << *line;
      // The ring discards its oldest records: what follows a total comes right after the lost ones.
      ASSERT_EQ(record->sequence, received + gap + 1) << *line;
      ++received;
    }
  };

  feed_while_not_reading();
  read_frames(false);
  const std::size_t first_round_gaps = gaps.size();
  EXPECT_GE(first_round_gaps, 1u);
  feed_while_not_reading();
  read_frames(false);
  EXPECT_GT(gaps.size(), first_round_gaps);
  send(*connection, "S");
  read_frames(true);
  EXPECT_EQ(received + gap, static_cast<std::uint64_t>(fed)) << "every record arrived or was counted";
  // More than two full rings received shows that records kept moving even while the pipe stalled.
  EXPECT_GT(received, traffic_ring_capacity * 2) << "records also arrived while the pipe stalled";
  EXPECT_EQ(exit_code(*process), 0u);
}

class TaplineCaptureInSharedTmp : public testing::PrivateTemporaryFolders, public TaplineCapture {
 protected:
  // Without the runtime folder variable, the companion falls back to its usual pipe folder under
  // /tmp. The skip check below uses unavailable_ from PrivateTemporaryFolders.
  TaplineCaptureInSharedTmp() { ::unsetenv("WRENPORT_RUNTIME_DIR"); }
};

struct SquatCase {
  const char* what;
  // Makes the squat of another user at `fixed`, the user's usual pipe folder in /tmp.
  std::function<void(const fs::path& fixed)> make;
};

TEST_F(TaplineCaptureInSharedTmp, WhatAnotherUserMadeInTmpUnderThePipeFoldersNameDoesNotStopACapture) {
  if (!unavailable_.empty()) GTEST_SKIP() << unavailable_;
  constexpr uid_t other = 65534;
  // lchown changes the link itself rather than its target, so the link case makes the link, not
  // the user's folder, belong to the other user.
  const auto owned_by_other = [](const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), other, other), 0) << path; };
  const auto folder_of_other = [&](const fs::path& path, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    // chmod follows mkdir because the umask can strip bits from mkdir's mode, and 0777 must hold
    // exactly.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    owned_by_other(path);
  };
  const SquatCase cases[] = {
      {"a private folder", [&](const fs::path& fixed) { folder_of_other(fixed, 0700); }},
      {"a folder anyone may enter, and a decoy of the fallback's form",
       [&](const fs::path& fixed) {
         folder_of_other(fixed, 0777);
         // The decoy takes the name form "-decoy0" after the fixed name. The test checks that such
         // a folder left by the other user does not stop the capture either.
         folder_of_other(fixed.string() + "-decoy0", 0700);
       }},
      {"a link to a private folder of the user",
       [&](const fs::path& fixed) {
         fs::create_directory("/tmp/ours");
         fs::permissions("/tmp/ours", fs::perms::owner_all);
         fs::create_directory_symlink("/tmp/ours", fixed);
         owned_by_other(fixed);
       }},
      {"a file",
       [&](const fs::path& fixed) {
         testing::write_file(fixed, "");
         owned_by_other(fixed);
       }},
  };
  // The fixed folder name is /tmp/wrenport- followed by the effective uid, the name the squats
  // take over.
  const fs::path fixed = "/tmp/wrenport-" + std::to_string(::geteuid());
  open_usbmon();
  for (const auto& c : cases) {
    // Clears every wrenport- and ours entry in /tmp so each case starts with only its own squat.
    for (const auto& entry : fs::directory_iterator("/tmp")) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("wrenport-") || name == "ours") fs::remove_all(entry.path());
    }
    c.make(fixed);
    auto server = listen();
    ASSERT_TRUE(server) << c.what;
    auto process = start({std::string(kToken), own_id(), hex_of(kIdentity)});
    ASSERT_TRUE(process) << c.what;
    auto connection = await_client(*server);
    ASSERT_TRUE(connection) << c.what << ": the companion did not connect";
    pending_.clear();
    EXPECT_EQ(next_line(*connection), R"("Ready")") << c.what;
    send(*connection, "S");
    EXPECT_EQ(next_line(*connection), R"("End")") << c.what;
    EXPECT_EQ(exit_code(*process), 0u) << c.what;
    // After the capture, the squat must still exist under the other user's ownership. The capture
    // gets its pipe folder some other way, without removing or taking over the fixed name.
    struct stat squat {};
    ASSERT_EQ(::lstat(fixed.c_str(), &squat), 0) << c.what << ": the other user's name was removed";
    EXPECT_EQ(squat.st_uid, other) << c.what;
  }
}

}  // namespace
}  // namespace wren
