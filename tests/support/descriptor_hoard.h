#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace quillport::testing {

// Holds every free descriptor of the process until released, so that the next accept fails
// for lack of one.
class DescriptorHoard {
 public:
  DescriptorHoard() {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fds_.push_back(fd);
  }
  ~DescriptorHoard() { Release(); }
  DescriptorHoard(const DescriptorHoard&) = delete;
  DescriptorHoard& operator=(const DescriptorHoard&) = delete;

  void Release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  // Frees one descriptor.
  void Spare() {
    ::close(fds_.back());
    fds_.pop_back();
  }

 private:
  std::vector<int> fds_;
};

}  // namespace quillport::testing
