#pragma once

#include <cstring>
#include <memory>
#include <string_view>

namespace vireo::test {

// A heap copy of exactly the text's bytes, with no terminator, so that a
// reader going past the end trips AddressSanitizer.
class ExactBuffer {
 public:
  explicit ExactBuffer(std::string_view text)
      : data_(std::make_unique<char[]>(text.size())), size_(text.size()) {
    if (size_ != 0) std::memcpy(data_.get(), text.data(), size_);
  }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_;
};

}  // namespace vireo::test
