/*
 * Turns fanotify's open and close events on pty slaves into the endpoints they concern. watch keys
 * each endpoint by its slave's filesystem id, handle type and handle bytes. take rebuilds the same
 * key from each event's file-handle record and looks it up there. So both sides must build the key
 * through key_of in the same way.
 */
#include "com0com_standin/relay_endpoint_events.hpp"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace wren::os::relay {

namespace {

// A handle that names the inode without being able to open it, which is what fanotify reports on a
// filesystem that cannot export its files (devpts).
#ifndef AT_HANDLE_FID
constexpr int AT_HANDLE_FID = 0x200;
#endif

constexpr int handle_room = 128;

// The filesystem, the handle's type and its bytes: equal for the same inode, as events report it.
std::string key_of(const void* fsid, int type, const unsigned char* bytes, unsigned size) {
  std::string key(static_cast<const char*>(fsid), sizeof(fsid_t));
  key.append(reinterpret_cast<const char*>(&type), sizeof type);
  key.append(reinterpret_cast<const char*>(bytes), size);
  return key;
}

std::string key_of_path(const std::string& path) {
  alignas(file_handle) unsigned char storage[sizeof(file_handle) + handle_room] = {};
  auto* handle = reinterpret_cast<file_handle*>(storage);
  // handle_bytes goes in as the room after the header and comes back as the handle's actual size,
  // which key_of then uses.
  handle->handle_bytes = handle_room;
  int mount = 0;
  struct statfs filesystem {};
  if (::name_to_handle_at(AT_FDCWD, path.c_str(), handle, &mount, AT_HANDLE_FID) != 0 ||
      ::statfs(path.c_str(), &filesystem) != 0) {
    // An empty key leaves the endpoint unwatched, which watch checks for.
    return {};
  }
  return key_of(&filesystem.f_fsid, handle->handle_type, handle->f_handle, handle->handle_bytes);
}

}  // namespace

Result<void> EndpointEvents::open() {
  fd_ = Fd(::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID | FAN_NONBLOCK | FAN_CLOEXEC, O_RDONLY));
  if (!fd_.valid()) return std::unexpected(last_error());
  return {};
}

void EndpointEvents::watch(Endpoint& endpoint) {
  endpoint.events_key = key_of_path(endpoint.slave);
  if (endpoint.events_key.empty()) return;
  if (::fanotify_mark(fd_.get(), FAN_MARK_ADD, FAN_OPEN | FAN_CLOSE, AT_FDCWD, endpoint.slave.c_str()) != 0) {
    // Clearing the key makes a later unwatch of this endpoint do nothing.
    endpoint.events_key.clear();
    return;
  }
  // Two endpoints with the same key would leave only the last one here.
  endpoints_[endpoint.events_key] = &endpoint;
}

void EndpointEvents::unwatch(Endpoint& endpoint) {
  if (endpoint.events_key.empty()) return;
  (void)::fanotify_mark(fd_.get(), FAN_MARK_REMOVE, FAN_OPEN | FAN_CLOSE, AT_FDCWD, endpoint.slave.c_str());
  endpoints_.erase(endpoint.events_key);
  endpoint.events_key.clear();
}

EndpointEvents::Taken EndpointEvents::take() {
  Taken taken;
  alignas(fanotify_event_metadata) char buffer[8192];
  const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
  // With FAN_NONBLOCK an empty queue gives -1 here, and the result is then empty.
  if (n <= 0) return taken;
  const pid_t self = ::getpid();
  auto left = static_cast<std::size_t>(n);
  for (const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, left);
       event = FAN_EVENT_NEXT(event, left)) {
    // An overflow event names no file; it only tells the caller to look at every endpoint.
    if (event->mask & FAN_Q_OVERFLOW) {
      taken.overflowed = true;
      continue;
    }
    // The watcher's own looks at its endpoints.
    if (event->pid == self || event->event_len < event->metadata_len + sizeof(fanotify_event_info_fid)) continue;
    // The file-handle record follows the fixed metadata, metadata_len bytes from the event's
    // start.
    const auto* info = reinterpret_cast<const fanotify_event_info_fid*>(reinterpret_cast<const char*>(event) +
                                                                        event->metadata_len);
    if (info->hdr.info_type != FAN_EVENT_INFO_TYPE_FID) continue;
    const auto* handle = reinterpret_cast<const file_handle*>(info->handle);
    const auto found = endpoints_.find(key_of(&info->fsid, handle->handle_type, handle->f_handle, handle->handle_bytes));
    if (found == endpoints_.end()) continue;
    // A linear search keeps each endpoint once, however many events in this buffer name it.
    if (std::find(taken.touched.begin(), taken.touched.end(), found->second) == taken.touched.end()) {
      taken.touched.push_back(found->second);
    }
  }
  return taken;
}

}  // namespace wren::os::relay
