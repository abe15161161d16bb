/*
 * Copies property sets deeply, and gives reads of an unallocated box one shared empty set.
 */
#include "mqtt/client/packets.hpp"

namespace vireo::mqtt {

PropertyBox::PropertyBox(Properties p) {
  // A set equal to the default is not allocated, so the box stays a null pointer.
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

Publish as_publish(const OutgoingPublish& p) {
  return Publish{p.dup, p.qos, p.retain, p.topic.name(), p.packet_id, {}, p.payload};
}

const Properties& PropertyBox::none() {
  // Built on first use, so it does not depend on initialization order.
  static const Properties kNone;
  return kNone;
}

}  // namespace vireo::mqtt
