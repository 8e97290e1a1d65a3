/*
 * Builds the text what() shows while keeping the code and the plain message apart; the public
 * constructor formats first and delegates through the tagged one, so the message is formatted
 * once.
 */
#include "engine/base/exception.h"

namespace vev {

std::string FormatNativeError(std::string_view message, int nativeError) {
  // %.5d zero-pads to at least five digits: code 42 shows as 00042.
  return Format("%s - Native error: %.5d", {message, nativeError});
}

EVEVException::EVEVException(int nativeError, std::string_view messageFormat, TVEVFormatArgs args)
    : EVEVException(FormattedTag{}, nativeError, Format(messageFormat, args)) {}

EVEVException::EVEVException(FormattedTag, int nativeError, std::string message)
    : std::runtime_error(FormatNativeError(message, nativeError)),
      FNativeError(nativeError),
      FMessage(std::move(message)) {}

}  // namespace vev
