/*
 * Names the calling thread, cut to 15 bytes because Linux keeps 16 including the terminating zero.
 */
#include "os/threads.hpp"

#include <pthread.h>

#include <string>

namespace wren::os {

void set_current_thread_name(std::string_view name) {
  constexpr std::size_t kernel_limit = 15;
  const std::string cut(name.substr(0, kernel_limit));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace wren::os
