// The one exception class of the system's own code: a message from the message table and the
// native error code of the place that raised it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "platform/exception.h"
#include "platform/format.h"

namespace qvl {

class EQVLException : public Exception {
public:
    // The message is taken as it stands: placeholders in it are not formatted.
    EQVLException(int32_t NativeErrorCode, std::string_view ErrorMsg);
    // The message is formatted with Args; when they do not match, the text is the message
    // followed by " Arguments are invalid!". Never raises.
    EQVLException(int32_t NativeErrorCode, std::string_view ErrorMsg,
                  std::initializer_list<FormatArg> Args);

    int32_t NativeError() const noexcept { return FNativeError; }

private:
    int32_t FNativeError;
};

} // namespace qvl
