#include "mqtt/client/packets.hpp"

namespace vireo::mqtt {

PropertyBox::PropertyBox(Properties p) {
  if (!(p == none())) p_ = std::make_unique<Properties>(std::move(p));
}

PropertyBox::PropertyBox(const PropertyBox& other)
    : p_(other.p_ ? std::make_unique<Properties>(*other.p_) : nullptr) {}

PropertyBox& PropertyBox::operator=(const PropertyBox& other) {
  if (this != &other) p_ = other.p_ ? std::make_unique<Properties>(*other.p_) : nullptr;
  return *this;
}

Properties& PropertyBox::edit() {
  if (!p_) p_ = std::make_unique<Properties>();
  return *p_;
}

bool PropertyBox::empty() const {
  return !p_ || *p_ == none();
}

const Properties& PropertyBox::none() {
  static const Properties kNone;
  return kNone;
}

}  // namespace vireo::mqtt
