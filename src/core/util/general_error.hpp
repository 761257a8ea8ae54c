// The error value of the signal-processing and extraction code: a message
// with an optional chain of causes (the context it was raised in).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/util/error.hpp"

namespace marrowfin {

class GeneralError {
 public:
  explicit GeneralError(std::string message) : message_(std::move(message)) {}
  // Keeps a library error's message as the top-level one.
  explicit GeneralError(const Pod5Error& e) : message_(e.message()), pod5_(std::make_shared<Pod5Error>(e)) {}

  // A new error with `message` on top and this one as its cause.
  GeneralError context(std::string message) const {
    GeneralError outer(std::move(message));
    outer.cause_ = std::make_shared<const GeneralError>(*this);
    return outer;
  }

  const std::string& message() const { return message_; }
  const GeneralError* cause() const { return cause_.get(); }
  // The wrapped library error, when the chain starts with one.
  const Pod5Error* pod5_source() const { return pod5_.get(); }

  // Every message from the top down to the first cause.
  std::vector<std::string> chain() const {
    std::vector<std::string> out;
    for (const GeneralError* e = this; e; e = e->cause()) out.push_back(e->message());
    return out;
  }

 private:
  std::string message_;
  std::shared_ptr<const GeneralError> cause_;
  std::shared_ptr<const Pod5Error> pod5_;
};

// The result of a fallible signal-processing or extraction step.
template <class T>
using GeneralResult = std::expected<T, GeneralError>;

}  // namespace marrowfin
