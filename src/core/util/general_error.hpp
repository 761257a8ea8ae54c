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
  // An I/O error, with its own message or with `message` in its place.
  explicit GeneralError(const IoError& e) : GeneralError(e.message(), e) {}
  GeneralError(std::string message, const IoError& e)
      : message_(std::move(message)), io_(std::make_shared<const IoError>(e)) {}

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

  // The first operating-system error on a known file, from the top of the
  // chain down (carried itself or inside a wrapped library error).
  const IoError* file_os_error() const {
    for (const GeneralError* e = this; e; e = e->cause()) {
      const IoError* io = e->io_.get();
      if (!io && e->pod5_) {
        if (const auto* wrapped = e->pod5_->as<err::Io>()) io = &wrapped->error;
      }
      if (io && io->is_os_error() && io->names_file()) return io;
    }
    return nullptr;
  }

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
  std::shared_ptr<const IoError> io_;
};

// The result of a fallible signal-processing or extraction step.
template <class T>
using GeneralResult = std::expected<T, GeneralError>;

}  // namespace marrowfin
