// The engine's exception.
//
// Every engine error carries a numeric code (NativeError) unique to the place that raised it,
// and a message formatted from a message text. The text shown (what()) is the formatted message,
// then " - Native error: " and the code in at least five digits, zero-padded. When the
// arguments do not fit the message text, the unformatted text is followed by
// " Arguments are invalid!" before that suffix.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/base/error_codes.h"
#include "engine/base/format.h"

namespace vev {

class EVEVException : public std::runtime_error {
 public:
  // Raised by name from the code table (engine/base/error_codes.def).
  explicit EVEVException(const TVEVErrorDef& error, TVEVFormatArgs args = {})
      : EVEVException(error.Code, error.Text, args) {}
  // A code that is not named at the raise site: one carried over from a caught exception and
  // raised again with more context, or an entry's Code chosen at run time. Never a literal.
  EVEVException(int nativeError, std::string_view messageFormat, TVEVFormatArgs args = {});

  int NativeError() const noexcept { return FNativeError; }
  // The formatted message without the native-error suffix.
  const std::string& Message() const noexcept { return FMessage; }

 private:
  struct FormattedTag {};
  EVEVException(FormattedTag, int nativeError, std::string message);

  int FNativeError;
  std::string FMessage;
};

// The shown form of an engine message: message + " - Native error: " + code ("%.5d").
std::string FormatNativeError(std::string_view message, int nativeError);

}  // namespace vev
